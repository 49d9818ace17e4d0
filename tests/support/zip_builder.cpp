/*
 * Assembles ZIP archives in memory, each from a list of members whose header fields may contradict
 * their bytes. Building makes one pass over the members, growing the output and the central
 * directory side by side, then appends the directory and the end records. Overrides change only
 * the recorded numbers, never the bytes laid down, so a test can falsify one field and leave the
 * rest consistent. The helpers at the end fill a builder for common cases.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>

#include "foundation/endian.hpp"

namespace av::test {
namespace {

uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string payload_of(const ZipMember& m) {
  // Tests whether a payload was set, not its length, so an explicit empty string writes no bytes.
  if (m.payload) return *m.payload;
  // Methods other than deflate, such as kBzip2, get the data unchanged under their method number.
  return m.method == kDeflated ? deflate_raw(m.data) : m.data;
}

}  // namespace

ZipMember zip_member(std::string name, std::string data, uint16_t method) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.method = method;
  return m;
}

ZipBuilder& ZipBuilder::add(std::string name, std::string data, uint16_t method) {
  members.push_back(zip_member(std::move(name), std::move(data), method));
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out = prefix;
  std::string directory;
  for (const ZipMember& m : members) {
    const std::string payload = payload_of(m);
    // ZIP defines the CRC over the uncompressed content, hence data and not payload; a member with
    // only a payload must set it itself.
    const uint32_t crc = m.crc.value_or(crc_of(m.data));
    const uint32_t compressed = m.compressed_size.value_or(static_cast<uint32_t>(payload.size()));
    const uint32_t size = m.uncompressed_size.value_or(static_cast<uint32_t>(m.data.size()));
    // Taken before the local header is appended, and out already holds the prefix. With a 10-byte
    // prefix the first offset is 10; a stored member "a" of 5 bytes takes 30 + 1 + 5, so the next
    // is 46.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    append_le<uint32_t>(out, 0x04034b50);
    append_le<uint16_t>(out, 20);  // needed to extract
    append_le<uint16_t>(out, m.flags);
    append_le<uint16_t>(out, m.method);
    append_le<uint16_t>(out, 0);  // time
    append_le<uint16_t>(out, 0x21);  // date: 1980-01-01
    append_le<uint32_t>(out, crc);
    append_le<uint32_t>(out, compressed);
    append_le<uint32_t>(out, size);
    append_le<uint16_t>(out, static_cast<uint16_t>(m.name.size()));
    append_le<uint16_t>(out, 0);  // extra
    out += m.name;
    out += payload;

    // The directory entry repeats the local header's values, overrides included, and adds the
    // offset that leads back to it.
    append_le<uint32_t>(directory, 0x02014b50);
    append_le<uint16_t>(directory, 0x031e);  // made by: Unix, 3.0
    append_le<uint16_t>(directory, 20);
    append_le<uint16_t>(directory, m.flags);
    append_le<uint16_t>(directory, m.method);
    append_le<uint16_t>(directory, 0);
    append_le<uint16_t>(directory, 0x21);
    append_le<uint32_t>(directory, crc);
    append_le<uint32_t>(directory, compressed);
    append_le<uint32_t>(directory, size);
    append_le<uint16_t>(directory, static_cast<uint16_t>(m.name.size()));
    append_le<uint16_t>(directory, 0);  // extra
    append_le<uint16_t>(directory, 0);  // comment
    append_le<uint16_t>(directory, 0);  // disk
    append_le<uint16_t>(directory, 0);  // internal attributes
    append_le<uint32_t>(directory, 0);  // external attributes
    append_le<uint32_t>(directory, offset);
    directory += m.name;
  }
  const uint64_t directory_offset = out.size();
  out += directory;
  const uint64_t count = entry_count.value_or(members.size());
  const uint64_t size = directory_size.value_or(directory.size());
  if (zip64) {
    const uint64_t zip64_end = out.size();
    append_le<uint32_t>(out, 0x06064b50);
    // Size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4 * 8
    // = 44.
    append_le<uint64_t>(out, 44);
    append_le<uint16_t>(out, 45);
    append_le<uint16_t>(out, 45);
    append_le<uint32_t>(out, 0);
    append_le<uint32_t>(out, 0);
    append_le<uint64_t>(out, count);
    append_le<uint64_t>(out, count);
    append_le<uint64_t>(out, size);
    append_le<uint64_t>(out, directory_offset);
    // The locator has to follow directly, since readers find it just before the classic end record
    // and take the ZIP64 record's offset from it.
    append_le<uint32_t>(out, 0x07064b50);
    append_le<uint32_t>(out, 0);
    append_le<uint64_t>(out, zip64_end);
    append_le<uint32_t>(out, 1);
  }
  append_le<uint32_t>(out, 0x06054b50);
  append_le<uint16_t>(out, 0);
  append_le<uint16_t>(out, 0);
  // All-ones values tell a reader to take the real ones from the ZIP64 record.
  append_le<uint16_t>(out, zip64 ? 0xffff : static_cast<uint16_t>(count));
  append_le<uint16_t>(out, zip64 ? 0xffff : static_cast<uint16_t>(count));
  append_le<uint32_t>(out, zip64 ? 0xffffffff : static_cast<uint32_t>(size));
  append_le<uint32_t>(out, zip64 ? 0xffffffff : static_cast<uint32_t>(directory_offset));
  append_le<uint16_t>(out, static_cast<uint16_t>(comment.size()));
  return out + comment;
}

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits select a raw stream without zlib header or trailer, as ZIP members need.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound covers the worst case, so a single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd so that the throw does not leak the zlib state.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

ZipBuilder zero_bomb(int members, uint32_t member_bytes) {
  const std::string zeros(member_bytes, '\0');
  ZipMember member = zip_member("", "", kDeflated);
  // The member's data stays empty, so CRC and uncompressed size must be set below; the compressed
  // size still follows from the payload.
  member.payload = deflate_raw(zeros);  // once for all members
  member.crc = crc_of(zeros);
  member.uncompressed_size = member_bytes;
  ZipBuilder zip;
  for (int i = 0; i < members; ++i) {
    member.name = "zeros-" + std::to_string(i);
    zip.members.push_back(member);
  }
  return zip;
}

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  ZipBuilder zip;
  for (const auto& [name, data] : members) zip.add(name, data);
  return zip.build();
}

std::string eicar() {
  return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

}  // namespace av::test
