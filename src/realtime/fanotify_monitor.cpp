#include "realtime/internal/fanotify_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/dir_fd.hpp"
#include "foundation/reason.hpp"
#include "realtime/internal/descriptor_budget.hpp"
#include "realtime/internal/mount_identity.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace internal {
namespace {

/// The monitor looks at its stop conditions at least this often.
constexpr int kPollTimeoutMs = 1000;
/// While the checks hold all the events they may, the monitor looks this
/// often whether one is done.
constexpr int kHeldFullPollMs = 10;

/// The path of an event's descriptor as the kernel names it from this
/// process's root, empty when it cannot be read (a path longer than the
/// kernel hands out).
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

}  // namespace

std::string unnamed_file_label(const struct stat& st) {
  return kUnnamedFileLabel + std::string("device ") + std::to_string(major(st.st_dev)) + ":" +
         std::to_string(minor(st.st_dev)) + ", inode " + std::to_string(st.st_ino);
}

FanotifyMonitor::FanotifyMonitor(Realtime& service, int fanotify_fd, WallClock wall_clock)
    : service_(service),
      fanotify_fd_(fanotify_fd),
      self_(::getpid()),
      wall_clock_(std::move(wall_clock)),
      marks_(fanotify_fd, service.mark_scope_),
      executions_(kExecCheckThreads, kMaxHeldExecutions, [this](HeldEvent& event) { check_execution(event); }),
      unnamed_writes_(kUnnamedWriteThreads, kMaxWaitingUnnamedWrites,
                      [this](HeldEvent& event) { scan_unnamed_write(event); }) {}

Realtime::MonitorEnd FanotifyMonitor::run(std::string* reason) {
  // Its poll reports every change of the mount table since it was opened:
  // opened first, so that no mount between the first reading and the loop
  // goes unmarked.
  const UniqueFd mounts(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
  refresh_marks();
  if (!marks_.any()) return Realtime::MonitorEnd::Unavailable;
  service_.uses_inotify_ = false;
  service_.begin_watching();

  std::vector<char> buffer(kMaxEventReadBytes);
  const int wake_fd = service_.stop_fd.get();
  while (!service_.monitor_should_end()) {
    const size_t budget = read_budget();
    // A negative descriptor is ignored by poll: no wake-up descriptor (the
    // timeout brings the stop), no mount table, or no room for more events.
    struct pollfd fds[3] = {
        {wake_fd, POLLIN, 0}, {budget > 0 ? fanotify_fd_ : -1, POLLIN, 0}, {mounts.get(), POLLPRI, 0}};
    const int ready = service_.poll_monitor(fds, 3, budget > 0 ? kPollTimeoutMs : kHeldFullPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(reason, std::string("waiting for fanotify events failed: ") + std::strerror(errno));
      return Realtime::MonitorEnd::Failed;
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[2].revents & (POLLPRI | POLLERR)) refresh_marks();
    if (fds[1].revents & POLLIN) {
      // A read that fails (EAGAIN: the first event's file is under a lease,
      // and the kernel dropped that event) took nothing; the next one goes on.
      const ssize_t got = ::read(fanotify_fd_, buffer.data(), budget);
      if (got > 0) handle_records(buffer.data(), static_cast<size_t>(got));
    }
    // An event descriptor in error would wake every poll at once for ever.
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      fail(reason, "the fanotify descriptor reported an error");
      return Realtime::MonitorEnd::Failed;
    }
  }
  return Realtime::MonitorEnd::Stopped;
}

size_t FanotifyMonitor::read_budget() const {
  constexpr size_t kEventBytes = sizeof(fanotify_event_metadata);
  const size_t held = executions_.held() + unnamed_writes_.held();
  const size_t bytes = event_read_size(kEventBytes, held);
  // Without a check thread the monitor checks executions itself.
  if (executions_.threads() == 0) return bytes;
  return std::min(bytes, executions_.room() * kEventBytes);
}

std::string FanotifyMonitor::own_path(int fd) const {
  std::string path = descriptor_path(fd);
  if (path.empty()) return path;
  if (const std::optional<bool> own = reached_through_own_mount(fd)) return *own ? path : std::string();
  // Without unique mount ids: the reusable id against the table as last read.
  const std::optional<uint64_t> mount_id = reusable_mount_id(fd);
  if (!mount_id) return {};
  std::lock_guard lock(own_mounts_mutex_);
  // A mount of this namespace that is not listed yet counts as foreign until
  // the next reading of the table: the file is then only not named.
  return own_mounts_.count(*mount_id) ? path : std::string();
}

void FanotifyMonitor::refresh_marks() {
  ++service_.mount_reads_begun_;
  marks_.refresh();
  {
    std::lock_guard lock(own_mounts_mutex_);
    own_mounts_ = marks_.mount_ids();
  }
  service_.blocking = marks_.checks_executions();
  {
    std::lock_guard lock(service_.queue_mutex);
    service_.pending->set_roots({marks_.watched_roots(), true, false});
  }
  ++service_.mount_reads_done_;
}

void FanotifyMonitor::wait_idle() {
  executions_.wait_idle();
  unnamed_writes_.wait_idle();
}

void FanotifyMonitor::handle_records(const char* bytes, size_t size) {
  size_t offset = 0;
  while (size - offset >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata event;
    std::memcpy(&event, bytes + offset, sizeof event);
    // The kernel hands whole records of this layout; anything else ends the batch.
    if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len < sizeof event || event.event_len > size - offset) {
      break;
    }
    offset += event.event_len;
    handle_record(event);
  }
}

void FanotifyMonitor::handle_record(const fanotify_event_metadata& event) {
  HeldEvent held;
  held.fd.reset(event.fd >= 0 ? event.fd : -1);
  if (event.mask & FAN_OPEN_EXEC_PERM) held.answer.emplace(fanotify_fd_, event.fd);
  try {
    if (event.mask & FAN_Q_OVERFLOW) {
      // Events were lost although the queue has no limit (out of kernel
      // memory): what they named is found again by a rescan.
      ++service_.kernel_overflows_;
      service_.enqueue_rescan();
    }
    const bool own = event.pid == self_;
    if (own || !held.fd.valid()) return;
    if (held.answer) {
      // Without room or a thread in the lane the monitor checks it itself.
      if (!executions_.push(held)) check_execution(held);
      return;
    }
    if (event.mask & FAN_CLOSE_WRITE) {
      const std::string path = own_path(held.fd.get());
      if (!path.empty()) {
        service_.enqueue(path);
      } else {
        // Past the waiting bound it is not scanned; running it is still checked.
        unnamed_writes_.push(held);
      }
    }
  } catch (...) {
    // Out of memory: `held` allows the execution, and the write is passed over.
  }
}

VerdictEpoch FanotifyMonitor::current_epoch() const {
  const Scanner& scanner = *service_.scanner;
  VerdictEpoch epoch;
  {
    std::lock_guard lock(scanner.mutex);
    epoch.generation = scanner.generation;
  }
  epoch.signature_loads = scanner.sigdb ? scanner.sigdb->load_count() : 0;
  return epoch;
}

void FanotifyMonitor::check_execution(HeldEvent& event) {
  PermissionAnswer& answer = *event.answer;
  const int fd = event.fd.get();
  if (!service_.scanner) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Opened without waiting for a lease; its reads wait as usual (a FUSE file
  // system may answer EAGAIN to a read that may not, and the file would pass
  // unread).
  if (!block_reads_again(fd)) return;
  // The path only names the file in the report: the bytes come from the
  // descriptor, which is the very file being executed. No path is exempt, the
  // data folder's neither: any user may place a program where its text leads.
  const std::string path = own_path(fd);

  const VerdictEpoch epoch = current_epoch();
  const FileState key = FileState::of(st);
  if (const auto cached = verdicts_.find(key, epoch)) {
    answer.send(*cached ? FAN_DENY : FAN_ALLOW);
    return;
  }
  if (st.st_size == 0 || st.st_size > kMaxExecScanBytes) return;

  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  // Taken before the read: the verdict is kept only when no write from then
  // on can leave the file in the state `key` describes.
  const int64_t read_start = wall_clock_();
  if (!read_whole(fd, bytes)) return;
  const std::string label = path.empty() ? unnamed_file_label(st) : path;
  // The kernel runs the file itself, never what an archive in it holds:
  // archives get their full scan once written, not while a program waits.
  const Threat threat = service_.scanner->scan_bytes(bytes, label, Scanner::ArchiveUse::Never);
  const bool deny = threat.verdict == Verdict::Malware;
  verdicts_.store(key, deny, epoch, read_start);
  answer.send(deny ? FAN_DENY : FAN_ALLOW);
  if (is_threat(threat)) {
    service_.report_detached(PendingReport{label, threat, deny, key, !path.empty()});
  }
}

void FanotifyMonitor::scan_unnamed_write(HeldEvent& event) {
  const int fd = event.fd.get();
  struct stat st;
  // A file removed since it was written (a temporary file) is gone for
  // everyone; nothing could be quarantined or found by its name.
  if (!service_.scanner || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
  if (!block_reads_again(fd)) return;  // as for an execution's check
  const std::string label = unnamed_file_label(st);
  const Threat threat = service_.scanner->scan_descriptor(fd, label, &service_.cancel_scans_);
  // No path to reach it by: it is reported, not quarantined.
  if (is_threat(threat)) service_.report_detached(PendingReport{label, threat, false, FileState::of(st), false});
}

}  // namespace internal

Realtime::MonitorEnd Realtime::run_fanotify(std::string* reason) {
  // Unlimited: an execution event that does not fit a full queue is allowed
  // unseen, and a lost write is only found again by a rescan. The pending
  // queue's own caps bound what the service keeps. The kernel opens each
  // event's file without waiting: a user's write lease on the file would
  // otherwise hold the read of the events, and every execution check behind
  // it, for the lease-break time. Such an event is dropped instead (and an
  // execution of the file denied by the kernel).
  const UniqueFd fan(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE,
                                     O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
  if (!fan.valid()) return MonitorEnd::Unavailable;
  internal::FanotifyMonitor monitor(*this, fan.get());
  return monitor.run(reason);
}

}  // namespace av
