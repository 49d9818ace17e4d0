// Reading files for a scan: the chunked read that hashes as it goes, the
// per-thread buffers, the limits on what is read, cancellation, and paths
// that change under the scan.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/sha256.hpp"
#include "foundation/unique_fd.hpp"
#include "scan/internal/file_reads.hpp"
#include "scan/scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

std::string random_text(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string hex_sha256(const std::string& s) { return to_hex(sha256(s.data(), s.size())); }

// What changes under the chunked read after its first chunk, and how the read ends.
TEST(ChunkedRead, EndsOnEveryChangeOfTheFile) {
  constexpr size_t kChunk = 4096;
  const std::string content = random_text(5 * kChunk + 100, 1);
  struct Case {
    const char* name;
    internal::ChunkRead expected;
    bool ends_where_it_began;
  };
  const Case cases[] = {
      {"unchanged", internal::ChunkRead::Done, true},
      {"shrinks", internal::ChunkRead::Failed, false},
      {"grows", internal::ChunkRead::Done, false},
      {"read error", internal::ChunkRead::Failed, false},
      {"cancelled", internal::ChunkRead::Cancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "f", content);
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::atomic<bool> cancel{false};
    std::vector<uint8_t> out(content.size());
    Sha256 hash;
    int chunks = 0;
    const internal::ChunkRead end = internal::read_hashing(
        fd.get(), 0, content.size(), kChunk, hash, &cancel, [&](uint64_t at, size_t) {
          // After the first chunk, the file changes under the read.
          if (++chunks == 2) {
            const std::string name = c.name;
            if (name == "shrinks") {
              EXPECT_EQ(::truncate((dir / "f").c_str(), 2 * kChunk), 0);
            } else if (name == "grows") {
              write_bytes(dir / "f", content + "more");
            } else if (name == "read error") {
              // The descriptor now names a folder: every further read fails.
              EXPECT_GE(::dup2(folder.get(), fd.get()), 0);
            } else if (name == "cancelled") {
              cancel = true;
            }
          }
          return out.data() + at;
        });
    EXPECT_EQ(end, c.expected);
    if (end == internal::ChunkRead::Done) {
      EXPECT_EQ(to_hex(hash.finish()), hex_sha256(content));
      EXPECT_EQ(internal::ends_at(fd.get(), content.size()), c.ends_where_it_began);
    }
  }
}

// Every way a file is read (a small file whole, a larger one streamed through
// one chunk, an archive held whole, a file above the content limit only
// hashed) agrees with the decision on the same bytes in memory.
TEST(ScanRead, FileScanAgreesWithTheBufferScanForEverySize) {
  constexpr size_t kChunk = kHashChunkBytes;
  // The test file follows a member larger than a chunk.
  const std::string big_archive =
      test::ZipBuilder().add("padding.bin", random_text(kChunk, 2)).add("eicar.com", test::eicar()).build();
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"eicar", test::eicar()},
      {"eicar at 1024", std::string(1024 - 68, ' ') + test::eicar()},
      {"eicar in 1025", std::string(1025 - 68, ' ') + test::eicar()},
      {"archive larger than a chunk", big_archive},
      {"broken archive larger than a chunk", "PK\x03\x04" + random_text(3 * kChunk, 3)},
  };
  for (size_t size : {kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    files.push_back({"random of " + std::to_string(size), random_text(size, size)});
  }
  TempDir dir;
  Scanner scanner(nullptr, nullptr);
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    write_bytes(dir / "f", content);
    const Threat from_file = scanner.scan_file(dir / "f", nullptr, Scanner::CacheUse::Refresh);
    const Threat from_bytes = scanner.scan_bytes({content.begin(), content.end()}, (dir / "f").string());
    EXPECT_EQ(from_file.sha256, hex_sha256(content));
    EXPECT_EQ(from_file.verdict, from_bytes.verdict);
    EXPECT_EQ(from_file.name, from_bytes.name);
    EXPECT_EQ(from_file.detail, from_bytes.detail);
    EXPECT_EQ(from_file.inner, from_bytes.inner);
    EXPECT_EQ(from_file.incomplete, from_bytes.incomplete);
    EXPECT_EQ(from_file.size, static_cast<int64_t>(content.size()));
  }
  // The archive larger than a chunk was opened, so it was held whole.
  write_bytes(dir / "f", big_archive);
  EXPECT_EQ(scanner.scan_file(dir / "f", nullptr, Scanner::CacheUse::Refresh).inner, "eicar.com");
}

// A file that needs more than the retained size leaves no large buffer
// behind, and nothing of a larger file shows in a smaller one read after it.
TEST(ScanRead, BufferIsTrimmedAndReusedSafely) {
  TempDir dir;
  const std::string huge = test::ZipBuilder()
                               .add("padding.bin", random_text(internal::kRetainedReadBytes, 4))
                               .add("eicar.com", test::eicar())
                               .build();
  const std::string small = test::ZipBuilder().add("small.txt", "harmless").build();
  write_bytes(dir / "huge.zip", huge);
  write_bytes(dir / "small.zip", small);
  Scanner scanner(nullptr, nullptr);
  EXPECT_EQ(scanner.scan_file(dir / "huge.zip").verdict, Verdict::Malware);
  EXPECT_LE(internal::thread_read_buffer().capacity(), internal::kRetainedReadBytes);
  const Threat after = scanner.scan_file(dir / "small.zip");
  EXPECT_EQ(after.verdict, Verdict::Clean);
  EXPECT_EQ(after.sha256, hex_sha256(small));
  EXPECT_EQ(after.size, static_cast<int64_t>(small.size()));
}

TEST(ScanRead, FileAboveTheHashLimitIsNotRead) {
  TempDir dir;
  const fs::path path = dir / "sparse.bin";
  write_bytes(path, "");
  fs::resize_file(path, kMaxHashBytes + 1);
  Scanner scanner(nullptr, nullptr);
  for (int64_t content_limit : {int64_t{512} << 20, int64_t{8} << 30}) {
    scanner.options.max_scan_bytes = content_limit;
    const Threat t = scanner.scan_file(path);
    EXPECT_EQ(t.verdict, Verdict::Error);
    EXPECT_EQ(t.detail, "The file is too large to scan.");
    EXPECT_EQ(t.sha256, "");
    EXPECT_EQ(t.size, static_cast<int64_t>(kMaxHashBytes + 1));
  }
}

// The flag is looked at between chunks, on the path that only hashes and on
// the path that classifies.
TEST(ScanRead, CancelStopsALongHash) {
  TempDir dir;
  const fs::path path = dir / "sparse.bin";
  write_bytes(path, "");
  fs::resize_file(path, 2ull << 30);
  Scanner scanner(nullptr, nullptr);
  scanner.options.max_scan_bytes = 1;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  const Threat t = scanner.scan_file(path, &cancel);
  canceller.join();
  EXPECT_EQ(t.verdict, Verdict::Error);
  EXPECT_EQ(t.detail, "The scan was cancelled before the file was read");
  EXPECT_EQ(t.sha256, "");

  write_bytes(dir / "a.zip", test::ZipBuilder().add("eicar.com", test::eicar()).build());
  scanner.options.max_scan_bytes = 1 << 20;
  EXPECT_EQ(scanner.scan_file(dir / "a.zip", &cancel).detail, "The scan was cancelled before the file was read");
}

// A link flipped between a regular file and a FIFO while scans run: whatever
// a scan finds, it never opens the FIFO (as root a device would be opened the
// same way, with side effects). inotify reports every open of the FIFO.
TEST(ScanRead, LinkFlippedToAFifoNeverOpensIt) {
  TempDir dir;
  write_bytes(dir / "file", "plain content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "fifo").c_str(), IN_OPEN), 0);
  fs::create_symlink(dir / "file", dir / "link");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::create_symlink(i % 2 ? dir / "file" : dir / "fifo", dir / "next", ec);
      fs::rename(dir / "next", dir / "link", ec);
    }
  });
  Scanner scanner(nullptr, nullptr);
  // Until both outcomes were seen often, so the flips really raced the scans.
  int regular = 0, refused = 0;
  for (int i = 0; i < 200'000 && (regular < 100 || refused < 100); ++i) {
    const Threat t = scanner.scan_file(dir / "link", nullptr, Scanner::CacheUse::Refresh);
    if (t.verdict == Verdict::Clean) ++regular;
    else if (t.detail == "Not a readable regular file") ++refused;
    else ADD_FAILURE() << t.detail;
  }
  stop = true;
  flipper.join();
  EXPECT_GE(regular, 100);
  EXPECT_GE(refused, 100);

  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";
  // The probe itself works: an open of the FIFO is reported.
  const UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_GT(::read(watch.get(), events, sizeof events), 0);
}

// A write lease on the file, which any user may hold on its own files, would
// hold an open that waits for the kernel's lease-break time (45 s by default)
// per file: the scan fails at once instead. The failure is not kept, so a
// scan after the lease went reads the file.
TEST(ScanRead, AWriteLeaseFailsTheOpenAtOnce) {
  TempDir dir;
  write_bytes(dir / "leased", "content under a lease");
  const UniqueFd holder(::open((dir / "leased").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  // The holder is told of a lease break by SIGIO, whose default ends the process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
  if (::fcntl(holder.get(), F_SETLEASE, F_WRLCK) != 0) {
    ::sigaction(SIGIO, &previous, nullptr);
    GTEST_SKIP() << "leases unavailable here: " << std::strerror(errno);
  }

  const Scanner scanner(nullptr, nullptr);
  const Threat leased = scanner.scan_file(dir / "leased");
  EXPECT_EQ(leased.verdict, Verdict::Error);
  EXPECT_EQ(leased.detail, "Couldn't open the file");
  EXPECT_EQ(::fcntl(holder.get(), F_SETLEASE, F_UNLCK), 0);
  ::sigaction(SIGIO, &previous, nullptr);
  const Threat released = scanner.scan_file(dir / "leased");
  EXPECT_EQ(released.verdict, Verdict::Clean) << released.detail;
  EXPECT_EQ(released.sha256, hex_sha256("content under a lease"));
}

}  // namespace
}  // namespace av
