#pragma once

#include <functional>
#include <string>

namespace av::test {

/// The unprivileged user and group that root tests switch to ("nobody").
inline constexpr int kUnprivilegedId = 65534;

/// Runs `body` in a forked child and answers the text it returned (by
/// convention empty when all went well), or what ended the child abnormally.
/// With `unprivileged`, a child of root first becomes user and group
/// `kUnprivilegedId` without supplementary groups; other users stay who they
/// are. The child ends with _exit, so nothing of the test framework runs twice.
std::string run_in_child(const std::function<std::string()>& body, bool unprivileged = false);

}  // namespace av::test
