// Exception directory: function entries, unwind records and their chains.
// Images come from `image_with_data` (PE32+, AMD64): the function table sits
// at RVA 0x2000 (file offset 0x400, entries at 0x400, 0x40c, 0x418, ...) and
// unwind records at RVA 0x2100, 0x2120, 0x2140 (file 0x500, 0x520, 0x540);
// the raw data ends at RVA 0x2400 (file offset 0x800).

#include <gtest/gtest.h>

#include <optional>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace av::test {
namespace {

using ember::PE;

constexpr uint32_t kRecordA = 0x2100;
constexpr uint32_t kRecordB = 0x2120;
constexpr uint32_t kRecordC = 0x2140;

/// One RUNTIME_FUNCTION entry.
std::vector<uint8_t> function_entry(uint32_t begin, uint32_t unwind_rva) {
  return concat({le32(begin), le32(begin + 0x10), le32(unwind_rva)});
}

/// An unwind code slot: prologue offset 0, operation and information.
uint16_t code(uint8_t op, uint8_t info = 0) {
  return static_cast<uint16_t>((op | (info << 4)) << 8);
}

/// An unwind record: first byte (version and flags), the slot count (by
/// default the number of `slots`), the slots padded to an even count, and
/// `tail` (handler or chain field).
std::vector<uint8_t> unwind_record(uint8_t first, const std::vector<uint16_t>& slots,
                                   const std::vector<uint8_t>& tail = {},
                                   std::optional<uint8_t> count = {}) {
  std::vector<uint8_t> out = {first, 0, count.value_or(static_cast<uint8_t>(slots.size())), 0};
  for (uint16_t s : slots) append(out, le16(s));
  if (slots.size() % 2) append(out, le16(0));
  append(out, tail);
  return out;
}

/// Version 1, one small-allocation code.
std::vector<uint8_t> plain() { return unwind_record(0x01, {code(2)}); }
/// Version 1, chained (flag 0x20) to the entry beginning at `target`.
std::vector<uint8_t> chained(uint32_t target) { return unwind_record(0x21, {}, le32(target)); }
std::vector<uint8_t> version3() { return unwind_record(0x03, {}); }

TEST(PeUnwindInfo, DecodesRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string text;
    bool parsed;
    std::optional<uint32_t> chain;
  };
  const std::vector<Case> cases = {
      {"version 1 without codes", unwind_record(0x01, {}), "", true, {}},
      {"version 2", unwind_record(0x02, {code(0), code(3)}), "", true, {}},
      {"version 3",
       unwind_record(0x03, {}),
       "Unsupported version of UNWIND_INFO at 0x400",
       false,
       {}},
      {"version 0",
       unwind_record(0x00, {}),
       "Unsupported version of UNWIND_INFO at 0x400",
       false,
       {}},
      {"3 slots need 12 bytes", unwind_record(0x01, {code(0), code(0), code(0)}), "", true, {}},
      {"3 slots in 10 bytes are left alone",
       std::vector<uint8_t>{0x01, 0, 3, 0, 0, 0, 0, 0, 0, 0},
       "",
       false,
       {}},
      {"a flag adds 4 bytes", unwind_record(0x09, {code(0), code(0), code(0)}), "", false, {}},
      {"with the flag's 4 bytes",
       unwind_record(0x09, {code(0), code(0), code(0)}, le32(0)),
       "",
       true,
       {}},
      {"operation 7 after a one-slot operation",
       unwind_record(0x01, {code(2), code(7)}),
       "Unknown UNWIND_CODE at 0x406",
       false,
       {}},
      {"operation 15 first",
       unwind_record(0x01, {code(15)}),
       "Unknown UNWIND_CODE at 0x404",
       false,
       {}},
      {"chained without codes", chained(0x1234), "", true, 0x1234},
      {"chain field after the padded slots", unwind_record(0x21, {code(0)}, le32(0x5678)), "", true,
       0x5678},
      // Operation 5 takes three slots where one is declared: the chain field
      // still lies after the declared (padded) slots, at byte 8.
      {"chain field when the codes overrun", unwind_record(0x21, {code(5)}, le32(0xABCD)), "", true,
       0xABCD},
  };
  for (const Case& c : cases) {
    PE::UnwindInfo state;
    const std::vector<uint8_t> file = image_with_data({}, true).build();
    PE pe(file);
    EXPECT_EQ(pe.parse_unwind_info(state, ByteView(c.bytes), 0x400), c.text) << c.what;
    EXPECT_EQ(state.parsed, c.parsed) << c.what;
    EXPECT_EQ(state.has_chain, c.chain.has_value()) << c.what;
    EXPECT_EQ(state.chain_begin, c.chain.value_or(0)) << c.what;
  }
}

TEST(PeUnwindInfo, SlotsTakenByEachOperation) {
  // Four slots: the operation under test, then operation 7 everywhere after
  // it; the warning's position tells how many slots the first one took.
  struct Case {
    uint8_t op, info;
    const char* position;
  };
  const std::vector<Case> cases = {
      {0, 0, "0x406"}, {1, 0, "0x408"}, {1, 1, "0x40a"}, {2, 0, "0x406"},
      {3, 0, "0x406"}, {4, 0, "0x408"}, {5, 0, "0x40a"}, {6, 0, "0x408"},
      {6, 1, "0x406"}, {8, 0, "0x408"}, {9, 0, "0x40a"}, {10, 0, "0x406"},
  };
  const std::vector<uint8_t> file = image_with_data({}, true).build();
  PE pe(file);
  for (const Case& c : cases) {
    PE::UnwindInfo state;
    const std::vector<uint8_t> bytes =
        unwind_record(0x01, {code(c.op, c.info), code(7), code(7), code(7)});
    EXPECT_EQ(pe.parse_unwind_info(state, ByteView(bytes), 0x400),
              std::string("Unknown UNWIND_CODE at ") + c.position)
        << int(c.op) << " " << int(c.info);
    EXPECT_EQ(state.epilog_seen, c.op == 6) << int(c.op);
  }
  {
    // A second epilog code takes one slot, whatever its information.
    PE::UnwindInfo state;
    const std::vector<uint8_t> bytes = unwind_record(0x01, {code(6), code(7), code(6), code(7)});
    EXPECT_EQ(pe.parse_unwind_info(state, ByteView(bytes), 0x400), "Unknown UNWIND_CODE at 0x40a");
  }
}

TEST(PeUnwindInfo, ShortRecordsAndRecordsDecodedBefore) {
  const std::vector<uint8_t> file = image_with_data({}, true).build();
  PE pe(file);
  const std::vector<std::vector<uint8_t>> short_records = {
      {0x01, 0, 0},                                // below 4 bytes
      unwind_record(0x01, {code(5)}),              // 3 slots in 4 bytes of codes
      unwind_record(0x01, {code(1, 1), code(0)}),  // the same with operation 1
  };
  for (const std::vector<uint8_t>& bytes : short_records) {
    PE::UnwindInfo state;
    try {
      pe.parse_unwind_info(state, ByteView(bytes), 0x400);
      ADD_FAILURE() << bytes.size() << ": no exception";
    } catch (const ember::PEFormatError& e) {
      EXPECT_STREQ(e.what(), "Data length less than expected header length.");
    }
  }
  // A record decoded before is not looked at again.
  PE::UnwindInfo state;
  state.parsed = true;
  const std::vector<uint8_t> two_bytes = {0x03, 0};
  EXPECT_EQ(pe.parse_unwind_info(state, ByteView(two_bytes), 0x400), "");
}

TEST(PeExceptions, TableWalkAndChains) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entries;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> records;  // RVA, bytes
    std::optional<uint32_t> size;                                  // else the entries' length
    std::vector<std::string> warnings;
    std::optional<uint16_t> machine;
  };
  const auto entries = [](std::initializer_list<std::vector<uint8_t>> list) {
    return concat(list);
  };
  const std::string nowhere_400 =
      "FunctionEntry of UNWIND_INFO at 400 points to an entry that does not exist";
  const std::vector<Case> cases = {
      {"plain entries",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordB)}),
       {{kRecordA, plain()}, {kRecordB, plain()}},
       {},
       {},
       {}},
      {"an i386 image is not walked",
       function_entry(0x1000, kRecordA),
       {{kRecordA, version3()}},
       {},
       {},
       0x14C},
      {"an Arm64 image is not walked",
       function_entry(0x1000, kRecordA),
       {{kRecordA, version3()}},
       {},
       {},
       0xAA64},
      {"an Itanium image is walked",
       function_entry(0x1000, kRecordA),
       {{kRecordA, version3()}},
       {},
       {"Unsupported version of UNWIND_INFO at 0x500"},
       0x200},
      {"size 11 holds no entry",
       function_entry(0x1000, kRecordA),
       {{kRecordA, version3()}},
       11u,
       {},
       {}},
      {"size 23 holds one entry",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordB)}),
       {{kRecordA, plain()}, {kRecordB, version3()}},
       23u,
       {},
       {}},
      {"size 24 holds two",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordB)}),
       {{kRecordA, plain()}, {kRecordB, version3()}},
       24u,
       {"Unsupported version of UNWIND_INFO at 0x520"},
       {}},
      // UnwindData 0x9001 would lie beyond the file; the entry still counts
      // as a chain target.
      {"odd UnwindData is not read",
       entries({function_entry(0x1000, 0x9001), function_entry(0x1100, kRecordA)}),
       {{kRecordA, chained(0x1000)}},
       {},
       {},
       {}},
      {"an unsupported version ends the walk, the chain test still runs",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordB),
                function_entry(0x1200, kRecordC)}),
       {{kRecordA, chained(0x5000)}, {kRecordB, version3()}, {kRecordC, plain()}},
       {},
       {"Unsupported version of UNWIND_INFO at 0x520", nowhere_400},
       {}},
      {"an unknown code ends the walk",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordB)}),
       {{kRecordA, unwind_record(0x01, {code(2), code(7)})}, {kRecordB, version3()}},
       {},
       {"Unknown UNWIND_CODE at 0x506"},
       {}},
      {"a shared chain is claimed once",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordA),
                function_entry(0x3000, kRecordB)}),
       {{kRecordA, chained(0x3000)}, {kRecordB, plain()}},
       {},
       {"Failed parsing FunctionEntry of UNWIND_INFO at 40c: Chained function entry cannot be "
        "changed"},
       {}},
      {"a chain to nowhere warns for every entry using it",
       entries({function_entry(0x1000, kRecordA), function_entry(0x1100, kRecordA)}),
       {{kRecordA, chained(0x5000)}},
       {},
       {nowhere_400, "FunctionEntry of UNWIND_INFO at 40c points to an entry that does not exist"},
       {}},
      {"a chain may point at a later entry",
       entries({function_entry(0x1000, kRecordA), function_entry(0x3000, kRecordB)}),
       {{kRecordA, chained(0x3000)}, {kRecordB, plain()}},
       {},
       {},
       {}},
      // At 0x23F6 only 10 bytes remain of a record that needs 12: it is
      // skipped, and its entry still counts as a chain target.
      {"a record cut short is skipped silently",
       entries({function_entry(0x1000, 0x23F6), function_entry(0x1100, kRecordA)}),
       {{0x23F6, {0x01, 0, 3, 0}}, {kRecordA, chained(0x1000)}},
       {},
       {},
       {}},
      {"an entry cut short ends the walk",
       {},
       {},
       24u,
       {corrupt_header("RUNTIME_FUNCTION", 2040)},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = section_data({{0, c.entries}});
    for (const auto& [rva, bytes] : c.records) {
      std::copy(bytes.begin(), bytes.end(),
                data.begin() + static_cast<std::ptrdiff_t>(rva - kDataRva));
    }
    PeBuilder b = image_with_data(data, true);
    b.machine = c.machine;
    // The entry cut short: the table starts 8 bytes before the raw data ends.
    const uint32_t table = c.entries.empty() ? 0x23F8 : kDataRva;
    b.directory(3, table, c.size.value_or(static_cast<uint32_t>(c.entries.size())));
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

TEST(PeExceptions, FormatErrorsReachTheDriverWithoutTheChainTest) {
  struct Case {
    const char* what;
    uint32_t second_unwind;
    std::vector<uint8_t> record;  // at that RVA when inside the section
    std::string message;
  };
  const std::vector<Case> cases = {
      {"record beyond the file", 0x9000, {}, "data at RVA 0x9000 can't be fetched"},
      {"record of 2 bytes", 0x23FE, {0x01, 0}, "Data length less than expected header length."},
      {"codes past the record", kRecordB, unwind_record(0x01, {code(5)}),
       "Data length less than expected header length."},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = section_data(
        {{0, concat({function_entry(0x1000, kRecordA), function_entry(0x1100, c.second_unwind)})},
         {kRecordA - kDataRva, chained(0x5000)}});
    if (!c.record.empty()) {
      std::copy(c.record.begin(), c.record.end(),
                data.begin() + static_cast<std::ptrdiff_t>(c.second_unwind - kDataRva));
    }
    PeBuilder b = image_with_data(data, true);
    b.directory(3, kDataRva, 24);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe),
              std::vector<std::string>{"Failed to process directory "
                                       "\"IMAGE_DIRECTORY_ENTRY_EXCEPTION\": " +
                                       c.message})
        << c.what;
  }
}

TEST(PeExceptions, AliasedSectionsStopTheWalkAtTheFileSize) {
  // 64 sections of 0x600 bytes map the same 128 entries with odd UnwindData:
  // 8192 entries lie between RVA 0x1000 and 0x19000, and the one at 0x19000,
  // beyond the file (0x1200 bytes) and every section, would end the step
  // with a format error. The file has room for 0x1200 / 12 = 384 entries, so
  // the walk stops after 385, long before.
  std::vector<uint8_t> raw;
  for (int i = 0; i < 128; ++i) append(raw, function_entry(0x1000, 0x1001));
  const std::vector<uint8_t> bytes = aliased_sections_image(64, raw, true, 0x600)
                                         .directory(3, kAliasedBase, 64 * 0x600 + 12)
                                         .build();
  ASSERT_EQ(bytes.size(), 0x1200u);
  PE pe(bytes);
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
}

}  // namespace
}  // namespace av::test
