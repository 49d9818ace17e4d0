#include "support/shown_on_failure.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace av::test {
namespace {

/// Prints the standard error of the running test's children after each
/// failure, and forgets them when the test ends.
class ChildErrorPrinter : public ::testing::EmptyTestEventListener {
 public:
  void add(std::string name, std::shared_ptr<std::string> text) {
    std::lock_guard lock(mutex_);
    children_.push_back({std::move(name), std::move(text), 0});
  }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const std::string message = result.message();
    std::lock_guard lock(mutex_);
    for (Child& child : children_) {
      if (child.text->size() <= child.shown) continue;
      const std::string unseen = child.text->substr(child.shown);
      child.shown = child.text->size();
      // The assertion printed it already (a test that streams it in).
      if (message.find(unseen) != std::string::npos) continue;
      std::printf("Standard error of %s:\n%s%s", child.name.c_str(), unseen.c_str(),
                  unseen.back() == '\n' ? "" : "\n");
    }
    std::fflush(stdout);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    children_.clear();
  }

 private:
  struct Child {
    std::string name;
    std::shared_ptr<std::string> text;
    size_t shown;
  };

  std::mutex mutex_;
  std::vector<Child> children_;
};

ChildErrorPrinter& printer() {
  // The test framework owns its listeners and deletes them at its end.
  static ChildErrorPrinter* const instance = [] {
    auto* listener = new ChildErrorPrinter;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    return listener;
  }();
  return *instance;
}

}  // namespace

std::shared_ptr<std::string> standard_error_shown_on_failure(std::string name) {
  auto text = std::make_shared<std::string>();
  printer().add(std::move(name), text);
  return text;
}

}  // namespace av::test
