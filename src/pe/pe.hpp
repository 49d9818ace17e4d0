#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_view.hpp"
#include "pe/internal/first_cover_index.hpp"
#include "pe/limits.hpp"
#include "pe/pe_errors.hpp"
#include "pe/pe_types.hpp"
#include "pe/section.hpp"
#include "pe/text.hpp"
#include "foundation/byte_counts.hpp"
#include "pe/warning_list.hpp"

namespace ember {

/// The parsed view of one Windows PE file held in memory. Construction runs the
/// whole parse; anomalies become texts in `warnings`, and the few conditions
/// that rule the file out throw `PEFormatError` or `NotPE`.
///
/// The object borrows the caller's byte vector: it must stay alive and
/// unchanged for the object's whole life (hence no construction from a
/// temporary). All state is in the object, so separate objects may be built on
/// separate threads; one object is used by one thread.
/// What a caller may hand the parser to spare it work.
struct ParseOptions {
  /// For a reader that needs only the classes of the warnings; bounds the
  /// warning list on crafted files (see WarningList).
  WarningClassifier classify_warnings = nullptr;
  /// The byte counts of the very bytes parsed, when the caller has them
  /// already; otherwise the parser counts them for its byte-share warnings.
  const av::ByteCounts* byte_counts = nullptr;
};

class PE {
 public:
  /// Parses `bytes`. Throws `PEFormatError` or `NotPE` when the file is ruled out.
  explicit PE(const std::vector<uint8_t>& bytes, const ParseOptions& options = {});
  PE(std::vector<uint8_t>&&, const ParseOptions& = {}) = delete;
  PE(const std::vector<uint8_t>&&, const ParseOptions& = {}) = delete;

  /// Runs the directory driver and the rich-header step again: warnings and
  /// rich values are appended again, the import and export lists replaced.
  void full_load();

  /// Throws `NotPE` when a writable and executable "PAGE" section would make
  /// this a driver image: an import directory is present and `sections_so_far`
  /// sections were kept before it. Otherwise false.
  bool is_driver_like_page(int32_t sections_so_far) const;

  // ---- Sections and address arithmetic ----------------------------------

  /// Reads the section table at `offset`; fills `sections` sorted by VirtualAddress.
  void parse_sections(int64_t offset);

  /// Copy of the file bytes [begin, end), both clamped as described for `slice_view`.
  std::vector<uint8_t> slice(int64_t begin, int64_t end) const;
  /// The file bytes [begin, end) in place: a negative begin counts as 0, a
  /// negative end or one past the file as the file's end; empty when end <= begin.
  av::ByteView slice_view(int64_t begin, int64_t end) const;

  /// `value` rounded down to the effective section alignment (may warn once).
  int64_t adjust_SectionAlignment(int64_t value);
  /// `value` with its low 9 bits cleared (may warn once about FileAlignment).
  int64_t adjust_PointerToRawData(int64_t value);
  /// Cached adjusted VirtualAddress of `s`.
  int64_t va_adjusted(const Section& s);
  /// Cached adjusted PointerToRawData of `s`.
  int64_t prd_adjusted(const Section& s);

  /// Whether the raw data of `s` holds file offset `offset`.
  bool contains_offset(const Section& s, int64_t offset);
  /// First section (in `sections` order) whose raw data holds `offset`, or null.
  const Section* get_section_by_offset(int64_t offset);
  /// Whether `s` maps `rva`.
  bool contains_rva(const Section& s, int64_t rva);
  /// The section mapping `rva` (the last one found is tried first), or null.
  const Section* get_section_by_rva(int64_t rva);
  /// File offset of `rva`; throws `PEFormatError` outside every section and the file.
  int64_t get_offset_from_rva(int64_t rva);

  /// Copy of the bytes of `s` from `start` (an RVA) for `length` bytes.
  std::vector<uint8_t> section_get_data(const Section& s, std::optional<int64_t> start = {},
                                        std::optional<int64_t> length = {});
  /// The same bytes in place.
  av::ByteView section_data_view(const Section& s, std::optional<int64_t> start = {},
                                 std::optional<int64_t> length = {});

  /// Copy of up to `length` bytes at `rva`; throws `PEFormatError` when `rva`
  /// lies outside every section, beyond the header copy and beyond the file.
  std::vector<uint8_t> get_data(int64_t rva, std::optional<int64_t> length = {});
  /// The same bytes in place; nothing where `get_data` throws.
  std::optional<av::ByteView> data_view(int64_t rva, std::optional<int64_t> length = {});
  /// The same bytes in place; throws where `get_data` throws.
  av::ByteView get_data_view(int64_t rva, std::optional<int64_t> length = {});

  /// A record's bytes (up to the length asked for) and the file offset of its RVA.
  struct RecordView {
    av::ByteView bytes;
    int64_t offset = 0;
  };
  /// Reads a record as the directory steps guard it: nothing where reading
  /// the bytes at `rva` or translating `rva` fails with `PEFormatError`.
  std::optional<RecordView> read_record(int64_t rva, int64_t length);
  /// `read_record` with the warnings most steps give, and only a whole record:
  /// nothing after `unreadable` followed by the hexadecimal `shown_rva` (by
  /// default `rva`) where the bytes cannot be read, and nothing after the
  /// "Corrupt header" warning naming `record` where the file cuts them short.
  std::optional<RecordView> read_whole_record(int64_t rva, int64_t length, std::string_view record,
                                              std::string_view unreadable,
                                              std::optional<int64_t> shown_rva = std::nullopt);

  /// Bytes at `rva` up to the first NUL, reading at most `max` bytes; no text
  /// without an RVA. Never throws.
  std::optional<std::string> get_string_at_rva(std::optional<int64_t> rva, int64_t max);
  /// The same bytes in place.
  std::optional<std::string_view> string_view_at_rva(std::optional<int64_t> rva, int64_t max);

  /// Little-endian 32-bit value at `rva`, or nothing when 4 bytes cannot be read.
  std::optional<uint32_t> get_dword_at_rva(int64_t rva);

  /// File offset where data that no header, section or directory accounts
  /// for begins, or nothing when there is no overlay.
  std::optional<int64_t> get_overlay_data_start_offset();

  /// `address` minus ImageBase when it lies inside the image, else unchanged.
  uint64_t normalize_import_va(uint64_t address) const;

  // ---- Data directories and rich header ------------------------------------

  /// Hands each supported data directory to its step, in a fixed order; a
  /// step's `PEFormatError` becomes a warning.
  void parse_data_directories();
  /// Decodes the rich header between the DOS stub and the NT headers.
  void parse_rich_header();

  /// One entry of an import lookup or address table.
  struct Thunk {
    uint64_t AddressOfData = 0;
    int64_t file_offset = 0;
    /// Every byte of the entry is NUL.
    bool all_zero = false;
  };
  /// The imported libraries with their symbols (`size` is not used).
  std::vector<ImportDesc> parse_import_directory(int64_t rva, int64_t size);
  /// The symbols of one descriptor, from its lookup table or else its address
  /// table; throws `PEFormatError` for invalid entries.
  std::optional<std::vector<ImportSymbol>> parse_imports(uint64_t lookup_table,
                                                         uint64_t address_table, int64_t max_length,
                                                         bool contains_addresses);
  /// The entries of one import table: nothing when an entry cannot be read,
  /// empty when the table is rejected.
  std::optional<std::vector<Thunk>> get_import_table(uint64_t rva, int64_t max_length,
                                                     bool contains_addresses);
  /// Checks the delay-import descriptors; true when one yielded a library name.
  bool parse_delay_imports(int64_t rva, int64_t size);
  /// Checks the bound-import descriptors (`rva` is a file offset); true when
  /// one was accepted.
  bool parse_bound_imports(int64_t rva, int64_t size);
  /// Lists the exports into `exports`; false when the directory was abandoned.
  bool parse_export_directory(int64_t rva, int64_t size);

  // ---- Debug, TLS, load config, relocations, exceptions ---------------------

  /// Checks the debug entries; false when the walk stopped on a missing or
  /// short entry. Throws `NotPE` for a short extended-characteristics entry.
  bool parse_debug(int64_t rva, int64_t size);
  /// True when the TLS directory could be read whole (`size` is not used).
  bool parse_tls(int64_t rva, int64_t size);
  /// True when the load config was read whole and, for long ones, its dynamic
  /// relocations walked (`size` is not used: the record's own Size decides).
  bool parse_load_config(int64_t rva, int64_t size);

  /// Walks the relocation blocks in [rva, rva + size) with entry `format`;
  /// true when at least one block header was read.
  bool parse_relocations(int64_t rva, int64_t size, int format);
  /// The same walk with base-relocation entries (format 0).
  bool parse_base_relocations(int64_t rva, int64_t size);
  /// The entry offsets of one block, in order, up to the first repeat.
  std::vector<int32_t> parse_relocation_entries(int64_t rva, int64_t block_va, int64_t length,
                                                int format);
  /// The dynamic relocation table that a load config points at: nothing when
  /// there is none or it cannot be walked, else one element per handled entry.
  std::optional<std::vector<int32_t>> parse_dynamic_relocations(uint32_t offset,
                                                                uint16_t section_number);
  /// Checks the function-override records and BDD records at `rva`.
  void parse_function_override(int64_t rva);
  /// Starts afresh the reads a step's relocation walks may make (see limits.hpp).
  void start_relocation_reads() { relocation_reads_ = 0; }
  /// Points `out` at `length` bytes at `rva`; false (with a "Corrupt header"
  /// warning naming `record`) when fewer were there.
  bool read_struct_at_rva(int64_t rva, int64_t length, std::string_view record, av::ByteView* out);

  /// Decoding state of one unwind record, kept per record RVA.
  struct UnwindInfo {
    /// Decoded completely.
    bool parsed = false;
    /// The record chains to another function entry.
    bool has_chain = false;
    /// BeginAddress of the chained function entry.
    uint32_t chain_begin = 0;
    /// A function entry has already claimed this chain.
    bool chain_used = false;
    /// An epilog code was met.
    bool epilog_seen = false;
  };
  /// One function entry of the exception table.
  struct RuntimeFunction {
    uint32_t begin = 0;
    int64_t file_offset = 0;
    uint32_t unwind_rva = 0;
    /// UnwindData was even and its record was read.
    bool unwind_read = false;
  };
  /// Checks the exception table and its unwind records; false when the
  /// machine has no such table or `size` holds no entry.
  bool parse_exceptions(int64_t rva, int64_t size);
  /// Decodes one unwind record into `state` (once); a warning text, or empty.
  /// Throws `PEFormatError` for a record cut short inside its codes.
  std::string parse_unwind_info(UnwindInfo& state, av::ByteView bytes, uint64_t file_offset);

  // ---- Resources and version information -----------------------------------

  struct ResDir;
  /// One processed entry of a resource directory table.
  struct ResEntry {
    /// The table the entry leads to; null for an entry leading to a data entry.
    std::shared_ptr<ResDir> subdirectory;
    bool has_data = false;
    /// Copied from the data entry; 0 for a subdirectory entry.
    uint32_t OffsetToData = 0;
    uint32_t Size = 0;
    /// The whole Name field of an entry identified by number, else 0.
    uint32_t id = 0;
    bool has_id = false;
  };
  /// One resource directory table that was read: its entries in processing
  /// order, those after a stop missing.
  struct ResDir {
    std::vector<ResEntry> entries;
  };
  /// Walks the resource directory table at `rva` and everything below it;
  /// `path` holds the tables from the root down to this one. Null when the
  /// table is refused. Every failure becomes a warning.
  std::shared_ptr<ResDir> parse_resources_directory(int64_t rva, int64_t size,
                                                    std::optional<int64_t> base, int32_t level,
                                                    std::vector<int64_t> path);
  /// Checks one version resource (VS_VERSIONINFO) at `rva`; every failure
  /// becomes a warning.
  void parse_version_information(uint32_t rva, uint32_t size);
  /// The UTF-16LE units at `rva` up to the first NUL unit, reading at most
  /// `max` units (none when `max` is 0 or less). Throws `PEFormatError` when
  /// a read fails.
  std::vector<uint16_t> get_string_u_at_rva(int64_t rva, int64_t max);
  /// Appends the "Corrupt header" warning, exception text quoted, for a
  /// record that the file cuts short.
  void warn_truncated_struct(std::string_view name, int64_t offset);

  /// Appends a warning (bounded, see `WarningList`).
  void warn(std::string text) { warnings.push_back(std::move(text)); }

  // ---- Members -------------------------------------------------------------

  /// The file's bytes, borrowed from the caller.
  const std::vector<uint8_t>* data = nullptr;

  // DOS header.
  uint16_t e_magic = 0, e_cblp = 0, e_cp = 0, e_crlc = 0, e_cparhdr = 0, e_minalloc = 0,
           e_maxalloc = 0, e_ss = 0, e_sp = 0, e_csum = 0, e_ip = 0, e_cs = 0, e_lfarlc = 0,
           e_ovno = 0;
  uint16_t e_oemid = 0, e_oeminfo = 0;
  uint32_t e_lfanew = 0;

  // File header.
  uint16_t Machine = 0, NumberOfSections = 0, SizeOfOptionalHeader = 0, Characteristics = 0;
  uint32_t TimeDateStamp = 0, PointerToSymbolTable = 0, NumberOfSymbols = 0;

  // Optional header.
  uint16_t Magic = 0;
  uint8_t MajorLinkerVersion = 0, MinorLinkerVersion = 0;
  uint32_t SizeOfCode = 0, SizeOfInitializedData = 0, SizeOfUninitializedData = 0,
           AddressOfEntryPoint = 0, BaseOfCode = 0, BaseOfData = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0, FileAlignment = 0;
  uint16_t MajorOperatingSystemVersion = 0, MinorOperatingSystemVersion = 0, MajorImageVersion = 0,
           MinorImageVersion = 0, MajorSubsystemVersion = 0, MinorSubsystemVersion = 0;
  uint32_t Win32VersionValue = 0, SizeOfImage = 0, SizeOfHeaders = 0, CheckSum = 0;
  uint16_t Subsystem = 0, DllCharacteristics = 0;
  uint64_t SizeOfStackReserve = 0, SizeOfStackCommit = 0, SizeOfHeapReserve = 0,
           SizeOfHeapCommit = 0;
  uint32_t LoaderFlags = 0, NumberOfRvaAndSizes = 0;

  /// File offset of the optional header (e_lfanew + 24).
  int64_t opt_header_offset = 0;
  /// Fixed part of the optional header: 96 (PE32) or 112 (PE32+).
  int32_t opt_header_fixed_size = 96;
  /// The data-directory array as read, at most 16 entries.
  std::vector<DataDirectory> data_directories;
  /// 0x10B, 0x20B, or 0 when Magic is neither.
  uint32_t pe_type = 0;
  /// Section headers sorted by VirtualAddress.
  std::vector<Section> sections;
  /// Copy of the file's first bytes up to the end of the headers.
  std::vector<uint8_t> header;

  bool has_imports = false;
  std::vector<ImportDesc> imports;
  bool has_exports = false;
  std::vector<ExportSymbol> exports;
  bool has_relocations = false;
  bool has_load_config = false;
  bool has_dynamic_relocations = false;
  bool has_rich_header = false;
  std::vector<uint32_t> rich_values;

  /// Every warning, in the order produced.
  WarningList warnings;

  uint64_t resource_entries = 0;
  int64_t resource_bytes = 0;
  bool resource_size_warned = false;
  /// Steps left for all version walks of this object together (see
  /// `kVersionWalkSteps`).
  int64_t version_walk_steps_left = kVersionWalkSteps;
  bool file_alignment_warned = false;
  bool section_alignment_warned = false;
  int32_t total_import_symbols = 0;
  /// Index into `sections` of the section that answered the last RVA lookup.
  int32_t last_section_index = -1;

 private:
  void parse_dos_header();
  void parse_nt_headers();
  /// Decodes the optional header in the PE32 or PE32+ layout; false when too short.
  bool parse_optional_header(bool pe32_plus);
  void parse_data_directory_array();
  void copy_header();
  void check_entry_point();
  void index_sections();
  /// Fills the RVA range cache of `s`.
  void compute_rva_range(const Section& s);

  int64_t file_size() const { return static_cast<int64_t>(data->size()); }
  /// Counts `n` relocation reads; false once the step's allowance is used up.
  bool take_relocation_reads(int64_t n);
  /// Checks the entries of one block as `parse_relocation_entries` describes;
  /// appends their offsets to `offsets` when it is not null.
  void check_relocation_entries(int64_t rva, int64_t block_va, int64_t length, int format,
                                std::vector<int32_t>* offsets);

  /// Records of `record_size` bytes that the file can hold, plus one: the most
  /// a walk bounded only by a declared 32-bit size may read.
  int64_t walk_cap(int64_t record_size) const { return file_size() / record_size + 1; }
  av::ByteView file() const { return av::ByteView(*data); }

  /// Section lookups by RVA and by file offset, built after the section walk.
  internal::FirstCoverIndex rva_index_;
  internal::FirstCoverIndex offset_index_;
  /// Relocation records and entries read by the current step's walks.
  int64_t relocation_reads_ = 0;
};

}  // namespace ember
