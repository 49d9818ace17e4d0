#include "scan/zip_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "foundation/endian.hpp"
#include "scan/cancel.hpp"
#include "scan/internal/zip_directory.hpp"

namespace av {
namespace {

/// Opens `fragments` as one read-only archive; null when libzip refuses it.
zip_t* open_fragments(zip_buffer_fragment_t* fragments, size_t count) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = nullptr;
  if (zip_source_t* source = zip_source_buffer_fragment_create(fragments, count, 0, &error)) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // On failure the source still belongs to us.
    if (!archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  return archive;
}

zip_buffer_fragment_t fragment(const uint8_t* data, uint64_t length) {
  // libzip takes non-const pointers but only reads a read-only archive.
  return zip_buffer_fragment_t{const_cast<uint8_t*>(data), length};
}

}  // namespace

ZipReader::ZipReader(size_t entries_per_open)
    : entries_per_open_(entries_per_open > 0 ? entries_per_open : 1) {}

ZipReader::~ZipReader() { close(); }

void ZipReader::close() {
  if (zip_) zip_discard(zip_);
  zip_ = nullptr;
}

bool ZipReader::open(ByteView archive, uint64_t reachable) {
  close();
  archive_ = archive;
  count_ = 0;
  windowed_ = 0;
  window_starts_.clear();

  const internal::ZipEndScan end = internal::scan_zip_end(archive);
  // Windows need a layout that reads the same in windows as whole: a single,
  // conventional end record whose directory is made of exactly the declared
  // records (checked while the record offsets are collected).
  const bool unambiguous = end.candidates == 1 && end.last.conventional;
  const bool small = end.largest_count <= entries_per_open_;
  if (small && (end.largest_count <= reachable || !unambiguous)) {
    // Small enough that libzip's own allocation and work stay bounded: read it whole.
    zip_buffer_fragment_t whole = fragment(archive.data(), archive.size());
    zip_ = open_fragments(&whole, 1);
    if (!zip_) return false;
    const zip_int64_t entries = zip_get_num_entries(zip_, 0);
    count_ = entries > 0 ? static_cast<uint64_t>(entries) : 0;
    return true;
  }

  if (!unambiguous) return false;
  // Only the records the caller can reach are walked, windowed and checked:
  // a directory of millions of records costs no more than its first few.
  const uint64_t reach = std::min(end.last.entries, reachable);
  try {
    if (!internal::central_record_offsets(archive, end, entries_per_open_, window_starts_, reach)) {
      window_starts_.clear();
      return false;
    }
  } catch (const std::bad_alloc&) {
    window_starts_.clear();
    return false;
  }
  directory_offset_ = end.last.offset;
  count_ = end.last.entries;
  windowed_ = reach;
  // libzip checks every record when it opens an archive; check each window
  // once, so that a bad record within reach refuses the archive as a whole
  // read would.
  for (size_t w = 0; w + 1 < window_starts_.size(); ++w) {
    if (!open_window(w)) {
      close();
      window_starts_.clear();
      count_ = 0;
      windowed_ = 0;
      return false;
    }
  }
  return true;
}

bool ZipReader::open_window(size_t window) {
  close();
  const uint64_t begin = window_starts_[window];
  const uint64_t bytes = window_starts_[window + 1] - begin;
  const uint64_t first = uint64_t{window} * entries_per_open_;
  const uint64_t records = std::min<uint64_t>(entries_per_open_, windowed_ - first);

  // The window's records follow the archive's own data at their original
  // offset, closed by ZIP64 end records (valid for any size and offset).
  const uint64_t zip64_end = directory_offset_ + bytes;
  std::vector<uint8_t>& end = window_end_;
  end.clear();
  append_le<uint32_t>(end, internal::kZip64EndSignature);
  append_le<uint64_t>(end, 44);          // its size after this field
  append_le<uint16_t>(end, 45);          // made by
  append_le<uint16_t>(end, 45);          // needed to extract
  append_le<uint32_t>(end, 0);           // this disk
  append_le<uint32_t>(end, 0);           // directory's disk
  append_le<uint64_t>(end, records);     // records on this disk
  append_le<uint64_t>(end, records);     // records in all
  append_le<uint64_t>(end, bytes);
  append_le<uint64_t>(end, directory_offset_);
  append_le<uint32_t>(end, internal::kZip64LocatorSignature);
  append_le<uint32_t>(end, 0);
  append_le<uint64_t>(end, zip64_end);
  append_le<uint32_t>(end, 1);           // disks in all
  append_le<uint32_t>(end, internal::kZipEndSignature);  // deferring to ZIP64
  append_le<uint16_t>(end, 0);
  append_le<uint16_t>(end, 0);
  append_le<uint16_t>(end, 0xffff);
  append_le<uint16_t>(end, 0xffff);
  append_le<uint32_t>(end, 0xffffffff);
  append_le<uint32_t>(end, 0xffffffff);
  append_le<uint16_t>(end, 0);           // comment length

  zip_buffer_fragment_t fragments[] = {
      fragment(archive_.data(), directory_offset_),
      fragment(archive_.data() + begin, bytes),
      fragment(end.data(), end.size()),
  };
  zip_ = open_fragments(fragments, 3);
  window_ = window;
  return zip_ != nullptr && zip_get_num_entries(zip_, 0) == static_cast<zip_int64_t>(records);
}

bool ZipReader::select(uint64_t index, uint64_t& local) {
  if (index >= count_) return false;
  if (window_starts_.empty()) {
    local = index;
    return zip_ != nullptr;
  }
  if (index >= windowed_) return false;
  const size_t window = static_cast<size_t>(index / entries_per_open_);
  local = index % entries_per_open_;
  if (zip_ && window_ == window) return true;
  return open_window(window);
}

bool ZipReader::stat(uint64_t index, ZipEntry& entry) {
  uint64_t local = 0;
  if (!select(index, local)) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, local, ZIP_FL_ENC_RAW, &st) != 0) return false;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  if ((st.valid & kNeeded) != kNeeded) return false;
  try {
    entry.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  } catch (const std::bad_alloc&) {
    return false;
  }
  entry.size = st.size;
  entry.compressed_size = st.comp_size;
  const bool plain = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE;
  entry.supported = plain && (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
  entry.directory = !entry.name.empty() && entry.name.back() == '/' && entry.size == 0;
  return true;
}

bool ZipReader::extract(uint64_t index, uint64_t size, std::vector<uint8_t>& out,
                        const std::atomic<bool>* cancel) {
  uint64_t local = 0;
  if (!select(index, local)) return false;
  try {
    out.assign(static_cast<size_t>(size), 0);
  } catch (const std::exception&) {
    // Out of memory (or a size no vector can hold): an unreadable member.
    out.clear();
    return false;
  }
  zip_file_t* file = zip_fopen_index(zip_, local, 0);
  if (!file) return false;
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    if (cancel_requested(cancel)) {
      ok = false;
      break;
    }
    const zip_int64_t n =
        zip_fread(file, out.data() + done, std::min(size - done, kZipExtractStepBytes));
    if (n <= 0) ok = false;  // short or failed
    else done += static_cast<uint64_t>(n);
  }
  if (ok) {
    // The member must end here; reaching its end is where libzip checks the CRC.
    uint8_t extra;
    ok = zip_fread(file, &extra, 1) == 0;
  }
  zip_fclose(file);
  if (!ok) out.clear();
  return ok;
}

}  // namespace av
