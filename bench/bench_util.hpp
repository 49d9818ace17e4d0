#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/endian.hpp"

/// Peak resident memory of this process so far (or since `reset_peak_rss`), in MiB.
inline double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// A "Vm…" line of /proc/self/status in MiB; -1 when unreadable.
inline double proc_status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t key_length = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, key_length, key) == 0 && line.size() > key_length && line[key_length] == ':') {
      return std::stod(line.substr(key_length + 1)) / 1024.0;  // the kernel prints kB
    }
  }
  return -1;
}

/// Resident memory now, in MiB.
inline double current_rss_mib() { return proc_status_mib("VmRSS"); }

/// Sets the peak resident memory back to the current one, so that a later
/// `peak_rss_mib` measures one step alone; false when the kernel refuses.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

/// Context switches of this process so far (voluntary and involuntary, all threads).
inline long context_switches() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

/// Writes `content` to `path` in place (created or truncated, mode 0644), so
/// that a watcher sees the file closed after writing under its own name, not
/// renamed into place; false on any failure.
inline bool write_in_place(const std::filesystem::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

/// Writes an "AVSG1" feed of `entries` evenly spaced keys, in order, naming
/// `names` families round robin; false when the file cannot be written.
inline bool write_bench_feed(const std::filesystem::path& path, uint32_t entries, uint32_t names) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string header("AVSG1\0\0\0", 8);
  av::append_le<uint64_t>(header, 1700000000);
  av::append_le<uint32_t>(header, entries);
  av::append_le<uint32_t>(header, names);
  for (uint32_t i = 0; i < names; ++i) {
    const std::string name = "Bench.Malware." + std::to_string(i);
    av::append_le<uint16_t>(header, static_cast<uint16_t>(name.size()));
    header += name;
  }
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // Written in blocks, so the writer's own memory stays small.
  const uint64_t step = entries > 0 ? UINT64_MAX / entries : 0;
  std::string block;
  for (uint32_t i = 0; i < entries; ++i) {
    av::append_le<uint64_t>(block, step * i);
    av::append_le<uint32_t>(block, i % names);
    if (block.size() >= (1u << 20) || i + 1 == entries) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.close();
  return static_cast<bool>(out);
}
