// Runs the real-time service in a process of its own and drives it with a
// script of commands, so that tests control its user, its mount namespace and
// its descriptor limit, and see it as the kernel sees any other process.
//
//   realtime_probe COMMAND...
//
// Each command is one argument, words separated by spaces:
//   "privatetmp"          mount a fresh tmpfs on /tmp (only in a mount namespace
//                         of its own; refuses otherwise)
//   "user"                become the unprivileged user for the rest of the run
//                         (as root, before the service exists)
//   "childuser"           the children that write, move and link from now on run
//                         as the unprivileged user (as root)
//   "inotify"             the service watches the watch folders through inotify
//                         also as root
//   "chown PATH"          give PATH and everything below it to the unprivileged user
//   "chmod PATH OCTAL"    set the mode of PATH
//   "mkdir PATH"          create folders
//   "watch PATH..."       set the watch folders (none: empty list)
//   "start" / "stop"      start or stop the service; "start" prints "mode MODE"
//   "noquarantine"        turn auto-quarantine off
//   "write PATH KIND"     a child process writes the file: KIND "eicar",
//                         "eicar-other" (detected, another digest), "clean",
//                         "clean-eicar-size", "empty", "big" (64 MiB) or
//                         "zip-eicar" (an archive holding the EICAR file
//                         deflated);
//                         "exe-" before KIND makes it executable (mode 0755)
//   "rewrite PATH KIND"   a child process rewrites the file in place and sets its
//                         modification time back to what it was
//   "copy FROM TO"        a child process copies a file, keeping it executable
//   "writes FOLDER N KIND" a child process writes N files of KIND into FOLDER
//   "lease PATH"          a process of the unprivileged user takes a write lease
//                         on the file (its own) and keeps it until the run ends
//   "move FROM TO"        a child process renames
//   "symlink TARGET PATH" a child process makes the symbolic link PATH -> TARGET
//   "nofile N"            soft and hard limit of open descriptors
//   "exec PATH"           a child executes PATH directly: "exec ok", "exec
//                         status N" or "exec error NAME" (EPERM, ENOEXEC, ...)
//   "spawn PATH"          a child executes PATH; nobody waits for it
//   "wait PATH SECONDS"   waits for an event of PATH: "event blocked=B
//                         quarantined=Q verdict=V" or "no event"
//   "count PREFIX N SECONDS" waits until N events of paths beginning with
//                         PREFIX arrived: "events COUNT"
//   "blocked PATH N SECONDS" waits until N events of PATH with execution refused
//                         arrived: "blocked COUNT"
//   "restore PATH"        restores the quarantined file that came from PATH:
//                         "restored" or "restore failed: MESSAGE"
//   "exists PATH"         "exists yes" or "exists no"
//   "seen PATH"           whether an event so far carried the SHA-256 of the
//                         content of PATH: "digest seen" or "digest unseen"
//   "sleep MS"
//   "marksonly FOLDER"    as root, the service marks only file systems all of
//                         whose mounts lie at or below FOLDER; "start" as root
//                         is refused without it
//   "mount PATH"          mount a fresh tmpfs on PATH (only in a mount namespace
//                         of its own); with the service running, waits until it
//                         has read the mount table since
//   "bind FROM TO"        bind-mount FROM on TO (same condition)
//   "deepwrite FOLDER KIND" a child writes the file "f" of KIND (as "write") in
//                         folders nested below FOLDER until its path is longer
//                         than 4096 bytes
//   "deepexec FOLDER"     a child executes that file through a descriptor of its
//                         folder, printed as "exec" prints
//   "nsexec PATH [FROM TO]" a child becomes the unprivileged user, enters a new
//                         user and mount namespace, there bind-mounts FROM on TO
//                         when given, and executes PATH, printed as "exec" prints
//   "unnamed N SECONDS"   waits until N events of files without a path to show
//                         arrived; prints them as "wait" does, sorted
//   "failpoll N [descriptor]" the monitor's next N waits for events fail: as a
//                         failed poll, or with "descriptor" as its event
//                         descriptor in error
//   "pollsleft N SECONDS" waits until N of those failing waits are left:
//                         "polls left COUNT"
//   "waitmode MODE SECONDS" waits until the service's mode is MODE: "mode MODE"
//                         (the mode it had at the end)

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/sha256.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/fanotify_monitor.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/lease_holder.hpp"
#include "support/private_mounts.hpp"
#include "support/unprivileged_user.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

void print_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "realtime_probe: %s\n", text.c_str());
  std::exit(2);
}

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

/// Events seen so far, by path.
class EventLog {
 public:
  void add(const av::RealtimeEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    arrived_.notify_all();
  }
  /// The first event of `path`, waiting up to `seconds`.
  std::optional<av::RealtimeEvent> wait(const std::string& path, double seconds) {
    std::unique_lock lock(mutex_);
    std::optional<av::RealtimeEvent> found;
    arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& event : events_) {
        if (event.path == path) found = event;
      }
      return found.has_value();
    });
    return found;
  }
  /// Whether an event so far carried the SHA-256 `digest` (hexadecimal).
  bool seen_digest(const std::string& digest) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (event.threat.sha256 == digest) return true;
    }
    return false;
  }
  /// The number of events of paths beginning with `prefix`, waiting up to
  /// `seconds` for `wanted` of them.
  size_t count(const std::string& prefix, size_t wanted, double seconds) {
    return with_prefix(prefix, wanted, seconds).size();
  }
  /// The number of events of `path` with execution refused, waiting up to
  /// `seconds` for `wanted` of them.
  size_t blocked(const std::string& path, size_t wanted, double seconds) {
    std::unique_lock lock(mutex_);
    size_t found = 0;
    arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      found = 0;
      for (const auto& event : events_) found += event.path == path && event.blocked;
      return found >= wanted;
    });
    return found;
  }
  /// The events of paths beginning with `prefix`, waiting up to `seconds`
  /// for `wanted` of them.
  std::vector<av::RealtimeEvent> with_prefix(const std::string& prefix, size_t wanted, double seconds) {
    std::unique_lock lock(mutex_);
    std::vector<av::RealtimeEvent> found;
    arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      found.clear();
      for (const auto& event : events_) {
        if (event.path.starts_with(prefix)) found.push_back(event);
      }
      return found.size() >= wanted;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<av::RealtimeEvent> events_;
};

/// Makes this process the unprivileged user; false when it cannot.
bool become_unprivileged() {
  const gid_t gid = av::test::kUnprivilegedId;
  const uid_t uid = av::test::kUnprivilegedId;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

/// Children that write, move and link run as the unprivileged user.
bool g_children_unprivileged = false;

/// Runs `body` in a child process and waits for it: the service leaves out
/// writes of its own process.
template <typename Body>
void in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    if (g_children_unprivileged && !become_unprivileged()) _exit(3);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("child write failed");
}

bool write_whole(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = av::write_all(fd, content);
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

std::string errno_name(int error) {
  switch (error) {
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case ENOEXEC: return "ENOEXEC";
    case ENOENT: return "ENOENT";
    case EMFILE: return "EMFILE";
    default: return std::to_string(error);
  }
}

/// Runs `exec` in a child, which calls some form of execve and returns the
/// error when it fails: "exec ok", "exec status N" or "exec error NAME".
template <typename Exec>
std::string execute_in_child(Exec exec) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int error = exec();
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &error, sizeof error);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  int error = 0;
  const ssize_t got = ::read(pipe_fds[0], &error, sizeof error);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A negative value is the error of a step before the execution.
  if (got == sizeof error) return error < 0 ? "setup error " + errno_name(-error) : "exec error " + errno_name(error);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "exec ok";
  return "exec status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/// Executes `path` in a child: the exit status, or the error of execve.
std::string execute(const std::string& path) {
  return execute_in_child([&] {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* const envp[] = {nullptr};
    ::execve(path.c_str(), argv, envp);
    return errno;
  });
}

/// Refuses to go on unless this process has a mount namespace that is not
/// the one of the parent process (the test), so that no mount reaches outside.
void require_own_mount_namespace(const std::string& verb) {
  if (!av::test::in_own_mount_namespace()) fail(verb + " needs a mount namespace of its own");
}

/// Mounts a fresh tmpfs on /tmp, only in a mount namespace of its own.
void private_tmp() {
  std::string error;
  if (!av::test::mount_private_tmp("256m", &error)) fail("privatetmp: " + error);
}

/// The folders of the deep file below `folder`: long names, nested until the
/// path is longer than the 4096 bytes the kernel hands out as a path.
constexpr int kDeepLevels = 21;
const std::string kDeepName(200, 'd');

/// Opens (creating with `create`) the deepest of those folders; -1 on failure.
int open_deep_folder(const std::string& folder, bool create) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < kDeepLevels && dir >= 0; ++level) {
    if (create) ::mkdirat(dir, kDeepName.c_str(), 0755);
    const int next = ::openat(dir, kDeepName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(dir);
    dir = next;
  }
  return dir;
}

std::string event_line(const av::RealtimeEvent& event) {
  return std::string("event blocked=") + (event.blocked ? "1" : "0") + " quarantined=" +
         (event.quarantined ? "1" : "0") + " verdict=" + std::to_string(static_cast<int>(event.threat.verdict));
}

std::string content_of(const std::string& kind) {
  if (kind == "eicar") return av::test::eicar();
  if (kind == "eicar-other") return av::test::eicar() + "\nanother file with the test string\n";
  if (kind == "clean") return "#!/bin/sh\nexit 0\n";
  if (kind == "empty") return "";
  if (kind == "clean-eicar-size") {
    // A script of exactly the length of the EICAR string.
    std::string script = "#!/bin/sh\nexit 0\n#";
    script.resize(av::test::eicar().size(), '#');
    return script;
  }
  if (kind == "zip-eicar") {
    // Deflated: the EICAR text shows only once the member is opened.
    av::test::ZipBuilder zip;
    zip.add("eicar.com", av::test::eicar(), av::test::kDeflated);
    return zip.build();
  }
  // Large enough that its execution check keeps the monitor busy for a while.
  if (kind == "big") return std::string(64 << 20, '\0');
  fail("unknown content " + kind);
}

}  // namespace

int main(int argc, char** argv) {
  auto scanner = std::make_shared<av::Scanner>(nullptr, nullptr);
  std::shared_ptr<av::Quarantine> store;
  std::unique_ptr<av::Realtime> realtime;
  bool inotify_only = false;
  EventLog log;
  bool scoped = false;
  std::vector<std::unique_ptr<av::test::LeaseHolder>> leases;
  const auto service = [&]() -> av::Realtime& {
    if (!realtime) {
      store = std::make_shared<av::Quarantine>(av::data_dir() / "quarantine");
      realtime = std::make_unique<av::Realtime>(scanner, store, av::data_dir());
      if (inotify_only) av::RealtimeTestAccess::inotify_only(*realtime);
      realtime->on_event = [&log](const av::RealtimeEvent& event) { log.add(event); };
    }
    return *realtime;
  };

  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string> w = words_of(argv[i]);
    if (w.empty()) fail("empty command");
    const std::string& verb = w[0];
    if (verb == "privatetmp") {
      private_tmp();
    } else if (verb == "user") {
      if (realtime || !become_unprivileged()) fail("cannot become the unprivileged user");
    } else if (verb == "childuser") {
      g_children_unprivileged = true;
    } else if (verb == "inotify") {
      if (realtime) fail("inotify comes before the service exists");
      inotify_only = true;
    } else if (verb == "chown" && w.size() == 2) {
      if (!av::test::give_to_unprivileged(w[1])) fail("cannot chown " + w[1]);
    } else if (verb == "chmod" && w.size() == 3) {
      if (::chmod(w[1].c_str(), static_cast<mode_t>(std::stoul(w[2], nullptr, 8))) != 0) fail("cannot chmod " + w[1]);
    } else if (verb == "symlink" && w.size() == 3) {
      in_child([&] { return ::symlink(w[1].c_str(), w[2].c_str()) == 0; });
    } else if (verb == "seen" && w.size() == 2) {
      const std::string content = av::read_file(w[1]);
      const std::string digest = av::to_hex(av::sha256(content.data(), content.size()));
      print_line(log.seen_digest(digest) ? "digest seen" : "digest unseen");
    } else if (verb == "mkdir" && w.size() >= 2) {
      for (size_t k = 1; k < w.size(); ++k) fs::create_directories(w[k]);
    } else if (verb == "watch") {
      service().set_watch_paths(std::vector<std::string>(w.begin() + 1, w.end()));
    } else if (verb == "start") {
      // Marks of a root service reach whole file systems, the machine's own among them.
      if (::geteuid() == 0 && !scoped && !inotify_only) fail("as root the service starts only after marksonly");
      service().start();
      print_line("mode " + service().mode());
    } else if (verb == "noquarantine") {
      service().auto_quarantine = false;
    } else if (verb == "stop") {
      service().stop();
    } else if (verb == "write" && w.size() == 3) {
      const bool executable = w[2].starts_with("exe-");
      const std::string content = content_of(executable ? w[2].substr(4) : w[2]);
      in_child([&] { return write_whole(w[1], content, executable ? 0755 : 0644); });
    } else if (verb == "rewrite" && w.size() == 3) {
      const std::string content = content_of(w[2]);
      in_child([&] {
        struct stat before;
        if (::stat(w[1].c_str(), &before) != 0) return false;
        const int fd = ::open(w[1].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = av::write_all(fd, content);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        return ::futimens(fd, times) == 0 && ::close(fd) == 0 && written;
      });
    } else if (verb == "copy" && w.size() == 3) {
      const std::string content = av::read_file(w[1]);
      in_child([&] { return write_whole(w[2], content, 0755); });
    } else if (verb == "writes" && w.size() == 4) {
      const int count = std::stoi(w[2]);
      const std::string content = content_of(w[3]);
      in_child([&] {
        for (int k = 0; k < count; ++k) {
          if (!write_whole(w[1] + "/file-" + std::to_string(k), content, 0644)) return false;
        }
        return true;
      });
    } else if (verb == "lease" && w.size() == 2) {
      leases.push_back(std::make_unique<av::test::LeaseHolder>(std::vector<fs::path>{w[1]}));
      if (!leases.back()->error().empty()) fail("lease: " + leases.back()->error());
    } else if (verb == "move" && w.size() == 3) {
      in_child([&] { return ::rename(w[1].c_str(), w[2].c_str()) == 0; });
    } else if (verb == "nofile" && w.size() == 2) {
      const rlim_t n = std::stoul(w[1]);
      const struct rlimit limit = {n, n};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit failed");
    } else if (verb == "exec" && w.size() == 2) {
      print_line(execute(w[1]));
    } else if (verb == "spawn" && w.size() == 2) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        char* const child_argv[] = {const_cast<char*>(w[1].c_str()), nullptr};
        char* const envp[] = {nullptr};
        ::execve(w[1].c_str(), child_argv, envp);
        _exit(127);
      }
    } else if (verb == "wait" && w.size() == 3) {
      const auto event = log.wait(w[1], std::stod(w[2]));
      print_line(event ? event_line(*event) : "no event");
    } else if (verb == "count" && w.size() == 4) {
      print_line("events " + std::to_string(log.count(w[1], std::stoul(w[2]), std::stod(w[3]))));
    } else if (verb == "blocked" && w.size() == 4) {
      print_line("blocked " + std::to_string(log.blocked(w[1], std::stoul(w[2]), std::stod(w[3]))));
    } else if (verb == "restore" && w.size() == 2) {
      service();
      const std::string original = av::path_str(fs::weakly_canonical(w[1]));
      std::string message = "no such item";
      bool restored = false;
      for (const av::QuarantineItem& item : store->list()) {
        if (item.original_path == original) restored = store->restore(item.id, message);
      }
      print_line(restored ? "restored" : "restore failed: " + message);
    } else if (verb == "exists" && w.size() == 2) {
      print_line(std::string("exists ") + (fs::exists(w[1]) ? "yes" : "no"));
    } else if (verb == "sleep" && w.size() == 2) {
      ::usleep(static_cast<useconds_t>(std::stoul(w[1]) * 1000));
    } else if (verb == "marksonly" && w.size() == 2) {
      av::RealtimeTestAccess::mark_only_below(service(), w[1]);
      scoped = true;
    } else if (verb == "mount" && w.size() == 2) {
      require_own_mount_namespace(verb);
      const uint64_t begun = realtime ? av::RealtimeTestAccess::mount_reads_begun(*realtime) : 0;
      fs::create_directories(w[1]);
      if (::mount("tmpfs", w[1].c_str(), "tmpfs", 0, "size=64m,mode=1777") != 0) fail("cannot mount " + w[1]);
      if (realtime && realtime->mode() == "block" &&
          !av::RealtimeTestAccess::wait_for_mount_read(*realtime, begun, std::chrono::seconds(5))) {
        fail("the service did not read the mount table after " + verb + " " + w[1]);
      }
    } else if (verb == "bind" && w.size() == 3) {
      require_own_mount_namespace("bind");
      if (::mount(w[1].c_str(), w[2].c_str(), nullptr, MS_BIND, nullptr) != 0) fail("cannot bind " + w[1]);
    } else if (verb == "deepwrite" && w.size() == 3) {
      const bool executable = w[2].starts_with("exe-");
      const std::string content = content_of(executable ? w[2].substr(4) : w[2]);
      in_child([&] {
        const int dir = open_deep_folder(w[1], true);
        const int fd = dir < 0 ? -1 : ::openat(dir, "f", O_WRONLY | O_CREAT | O_TRUNC, executable ? 0755 : 0644);
        const bool ok = fd >= 0 && av::write_all(fd, content) && ::fchmod(fd, executable ? 0755 : 0644) == 0;
        return fd >= 0 && ::close(fd) == 0 && ok;
      });
    } else if (verb == "deepexec" && w.size() == 2) {
      print_line(execute_in_child([&] {
        const int dir = open_deep_folder(w[1], false);
        char* const child_argv[] = {const_cast<char*>("f"), nullptr};
        char* const envp[] = {nullptr};
        if (dir >= 0) ::execveat(dir, "f", child_argv, envp, 0);
        return errno;
      }));
    } else if (verb == "nsexec" && (w.size() == 2 || w.size() == 4)) {
      print_line(execute_in_child([&] {
        // As any user may: every mount in the new namespace is a copy, and
        // the user arranges them as they like.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            (w.size() == 4 && ::mount(w[2].c_str(), w[3].c_str(), nullptr, MS_BIND, nullptr) != 0)) {
          // Not the execution's refusal: the namespace could not be made.
          return -errno;
        }
        char* const child_argv[] = {const_cast<char*>(w[1].c_str()), nullptr};
        char* const envp[] = {nullptr};
        ::execve(w[1].c_str(), child_argv, envp);
        return errno;
      }));
    } else if (verb == "failpoll" && (w.size() == 2 || (w.size() == 3 && w[2] == "descriptor"))) {
      av::RealtimeTestAccess::fail_polls(service(), std::stoi(w[1]), w.size() == 3);
    } else if (verb == "pollsleft" && w.size() == 3) {
      const int wanted = std::stoi(w[1]);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(w[2]));
      while (av::RealtimeTestAccess::failing_polls_left(service()) > wanted &&
             std::chrono::steady_clock::now() < deadline) {
        ::usleep(10'000);
      }
      print_line("polls left " + std::to_string(av::RealtimeTestAccess::failing_polls_left(service())));
    } else if (verb == "waitmode" && w.size() == 3) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(w[2]));
      while (service().mode() != w[1] && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
      print_line("mode " + service().mode());
    } else if (verb == "unnamed" && w.size() == 3) {
      std::vector<std::string> lines;
      for (const av::RealtimeEvent& event :
           log.with_prefix(av::internal::kUnnamedFileLabel, std::stoul(w[1]), std::stod(w[2]))) {
        lines.push_back(event_line(event));
      }
      std::sort(lines.begin(), lines.end());
      for (const std::string& line : lines) print_line(line);
    } else {
      fail(std::string("unknown or incomplete command: ") + argv[i]);
    }
  }
  realtime.reset();
  return 0;
}
