#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/files.hpp"
#include "realtime/internal/descriptor_budget.hpp"
#include "realtime/internal/mount_list.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/permission_answer.hpp"
#include "realtime/internal/verdict_cache.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

/// Largest program scanned before it may run: larger ones are allowed unread,
/// since the execution waits for the whole read and scan.
constexpr int64_t kMaxExecScanBytes = 96ll * 1024 * 1024;

/// Bound on the mount table read; a longer one is used as far as it was read.
constexpr uint64_t kMaxMountTableBytes = 16ull * 1024 * 1024;

/// The path of an event's descriptor, empty when it cannot be read.
std::string descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

/// Reads the whole file of `fd` (`size` bytes); false on a short read.
bool read_whole(int fd, std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

/// A detection of the execution check, reported after the answer.
struct ExecFinding {
  Threat threat;
  bool deny = false;
};

}  // namespace

bool Realtime::run_fanotify() {
  UniqueFd fan(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fan.valid()) return false;

  std::string table;
  read_regular_file("/proc/self/mounts", kMaxMountTableBytes, table);
  const std::vector<std::string> points = internal::select_mount_points(table);
  bool marked = false;
  bool exec_marked = false;
  for (const std::string& point : points) {
    if (::fanotify_mark(fan.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE, AT_FDCWD,
                        point.c_str()) == 0) {
      marked = exec_marked = true;
    } else if (::fanotify_mark(fan.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD, point.c_str()) ==
               0) {
      marked = true;
    }
  }
  if (!marked) return false;
  blocking = exec_marked;
  uses_inotify_ = false;
  {
    std::lock_guard lock(queue_mutex);
    pending->set_roots({points, true, false});
  }
  announce_mode();

  const pid_t self = ::getpid();
  internal::VerdictCache verdicts;
  std::vector<char> buffer(internal::kMaxEventReadBytes);

  // The verdict for an execution of the file open as `fd`; fills `finding`
  // for a threat to report.
  const auto check_execution = [&](int fd, const std::string& path, std::optional<ExecFinding>& finding) -> uint32_t {
    if (path.empty() || !scanner || in_data_folder(path)) return FAN_ALLOW;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return FAN_ALLOW;
    uint64_t generation;
    {
      std::lock_guard lock(scanner->mutex);
      generation = scanner->generation;
    }
    verdicts.sync(generation, scanner->sigdb ? scanner->sigdb->load_count() : 0);
    const FileState key = FileState::of(st);
    if (const auto cached = verdicts.find(key)) return *cached ? FAN_DENY : FAN_ALLOW;
    if (st.st_size == 0 || st.st_size > kMaxExecScanBytes) return FAN_ALLOW;

    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!read_whole(fd, bytes)) return FAN_ALLOW;
    const Threat threat = scanner->scan_bytes(bytes, path);
    const bool deny = threat.verdict == Verdict::Malware;
    verdicts.store(key, deny);
    if (deny || threat.verdict == Verdict::Suspicious) finding = ExecFinding{threat, deny};
    return deny ? FAN_DENY : FAN_ALLOW;
  };

  const auto handle_record = [&](const fanotify_event_metadata& event) {
    const UniqueFd event_fd(event.fd >= 0 ? event.fd : -1);
    if (event.mask & FAN_Q_OVERFLOW) ++kernel_overflows_;
    std::optional<internal::PermissionAnswer> answer;
    if (event.mask & FAN_OPEN_EXEC_PERM) answer.emplace(fan.get(), event.fd);
    try {
      const bool own = event.pid == self;
      const std::string path = event_fd.valid() && !own ? descriptor_path(event_fd.get()) : std::string();
      if (answer) {
        std::optional<ExecFinding> finding;
        answer->send(own ? FAN_ALLOW : check_execution(event_fd.get(), path, finding));
        if (finding) report_detached(path, std::move(finding->threat), finding->deny);
      }
      if ((event.mask & FAN_CLOSE_WRITE) && !path.empty()) enqueue(path);
    } catch (...) {
      // Out of memory or a failed scan: the guard allows the execution, and
      // the write is passed over.
    }
  };

  event_loop(fan.get(), [&] {
    const size_t want = internal::event_read_size(sizeof(fanotify_event_metadata));
    const ssize_t got = ::read(fan.get(), buffer.data(), want);
    if (got <= 0) return;
    const size_t size = static_cast<size_t>(got);
    size_t offset = 0;
    while (size - offset >= sizeof(fanotify_event_metadata)) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      // The kernel hands whole records of this layout; anything else ends the batch.
      if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len < sizeof event ||
          event.event_len > size - offset) {
        break;
      }
      offset += event.event_len;
      handle_record(event);
    }
  });
  return true;
}

}  // namespace av
