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
//                         "clean-eicar-size", "empty" or "big" (64 MiB);
//                         "exe-" before KIND makes it executable (mode 0755)
//   "rewrite PATH KIND"   a child process rewrites the file in place and sets its
//                         modification time back to what it was
//   "copy FROM TO"        a child process copies a file, keeping it executable
//   "writes FOLDER N KIND" a child process writes N files of KIND into FOLDER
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
//   "restore PATH"        restores the quarantined file that came from PATH:
//                         "restored" or "restore failed: MESSAGE"
//   "exists PATH"         "exists yes" or "exists no"
//   "seen PATH"           whether an event so far carried the SHA-256 of the
//                         content of PATH: "digest seen" or "digest unseen"
//   "sleep MS"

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
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/sha256.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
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
    std::unique_lock lock(mutex_);
    size_t found = 0;
    arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      found = 0;
      for (const auto& event : events_) found += event.path.starts_with(prefix);
      return found >= wanted;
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

/// Executes `path` in a child: the exit status, or the error of execve.
std::string execute(const std::string& path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* const envp[] = {nullptr};
    ::execve(path.c_str(), argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &error, sizeof error);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  int error = 0;
  const ssize_t got = ::read(pipe_fds[0], &error, sizeof error);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == sizeof error) return "exec error " + errno_name(error);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "exec ok";
  return "exec status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/// Mounts a fresh tmpfs on /tmp, but only in a mount namespace that is not
/// the one of the parent process (the test), so that nothing outside sees it.
void private_tmp() {
  struct stat own;
  struct stat parent;
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(parent_ns.c_str(), &parent) != 0 ||
      own.st_ino == parent.st_ino) {
    fail("privatetmp needs a mount namespace of its own");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make mounts private");
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m,mode=1777") != 0) fail("cannot mount /tmp");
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
      if (!event) {
        print_line("no event");
      } else {
        print_line(std::string("event blocked=") + (event->blocked ? "1" : "0") +
                   " quarantined=" + (event->quarantined ? "1" : "0") +
                   " verdict=" + std::to_string(static_cast<int>(event->threat.verdict)));
      }
    } else if (verb == "count" && w.size() == 4) {
      print_line("events " + std::to_string(log.count(w[1], std::stoul(w[2]), std::stod(w[3]))));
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
    } else {
      fail(std::string("unknown or incomplete command: ") + argv[i]);
    }
  }
  realtime.reset();
  return 0;
}
