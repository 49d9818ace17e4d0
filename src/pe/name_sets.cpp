// Character sets of the names read from import and export tables.

#include <algorithm>
#include <string_view>

#include "pe/internal/directory_steps.hpp"

namespace ember::internal {
namespace {

// Compares fixed ASCII ranges, so unlike std::isalnum the result does not depend on the locale.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty name passes, because all_of holds for an empty range.
bool all_in(std::string_view name, std::string_view punctuation) {
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return is_alnum(static_cast<unsigned char>(c)) || punctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Path separators pass, but a space or any of "*<>?| fails the name.
bool is_library_name(std::string_view name) { return all_in(name, "!#$%&'()-@^_`{}~+,.;=[]:\\/"); }

bool is_import_function_name(std::string_view name) { return all_in(name, "._?@$()<>"); }

// Among printable ASCII, only space, ';' and '=' are refused.
bool is_export_name(std::string_view name) {
  return all_in(name, "!\"#$%&'()*+,-./:<>?[\\]^_`{|}~@");
}

}  // namespace ember::internal
