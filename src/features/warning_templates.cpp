/*
 * Maps parser warnings to fixed template rows and turns a file's warnings into features. The
 * templates are split once into beginnings and endings with their "..." removed.
 * choose_warning_template then picks one row for a warning, trying endings before beginnings and
 * taking the longest text that fits. append_warning_features marks the rows chosen by a list of
 * warnings and adds their number, while warning_template_class gives the row of a single warning.
 */
#include "features/warning_templates.hpp"

#include <set>
#include <string_view>

namespace ember {

// Written against the beginnings ("X...") and endings ("...X") of the PE
// parser's warnings. Some never fit any warning the parser gives; they stay,
// since the trained models count their positions.
const std::array<const char*, kWarningTemplateCount> warning_templates = {{
    "AddressOfEntryPoint lies outside the sections' boundaries...",
    "Bad RVA in relocation data...",
    "Byte 0x...",
    "Corrupt header...",
    "Damaged Import Table information...",
    "Don't know how to parse LOAD_CONFIG information for non-PE32...",
    "Error, too many imported symbols...",
    "Error parsing a resource directory data entry...",
    "Error parsing export directory at RVA...",
    "Error parsing resource of type RT_STRING at...",
    "Error parsing StringFileInfo/VarFileInfo struct...",
    "Error parsing the Delay import directory...",
    "Error parsing the Delay import directory at RVA...",
    "Error parsing the import directory at RVA...",
    "Error parsing the import directory. Invalid Import data at RVA...",
    "Error parsing the import table. Entries go beyond bounds...",
    "Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at RVA...",
    "Error parsing the import table. Invalid data at RVA...",
    "Error parsing the resources directory. Excessively nested table depth...",
    "Error parsing the resources directory. The directory contains...",
    "Error parsing the resources directory. The file contains at least...",
    "Error parsing the resources directory. Entry...",
    "Error parsing the resources directory, attempting to read entry name. Entry names overlap...",
    "Error parsing the resources directory, attempting to read entry name. Can't read unicode "
    "string at offset...",
    "Error parsing the version information, attempting to read OffsetToData with RVA...",
    "Error parsing the version information, attempting to read VS_VERSION_INFO string...",
    "Error parsing the version information, attempting to read VarFileInfo Var string...",
    "Error parsing the version information, attempting to read StringFileInfo string...",
    "Error parsing the version information, attempting to read StringTable string...",
    "Error parsing the version information, attempting to read StringTable Key string...",
    "Error parsing the version information, to read StringTable Value string...",
    "Excessive number of imports...",
    "Export directory contains more than 10 repeated entries...",
    "Failed parsing FunctionEntry of UNWIND_INFO at...",
    "Failed rendering pascal string, attempting to read from RVA 0x...",
    "Failed rendering unicode string, attempting to read from RVA 0x...",
    "Failed to process directory...",
    "FunctionEntry of UNWIND_INFO at...",
    "If SectionAlignment...",
    "If FileAlignment > 0x200 it should be a power of 2. Value...",
    "Imported symbols contain entries typical of packed executables...",
    "Invalid bdd dynamic relocation...",
    "Invalid bdd info...",
    "Invalid debug information...",
    "Invalid function override header...",
    "Invalid function override info...",
    "Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information...",
    "Invalid LOAD_CONFIG information...",
    "Invalid relocation information. Can't read...",
    "Invalid relocation information. SizeOfBlock too large...",
    "Invalid relocation information. VirtualAddress outside...",
    "Invalid resources directory. Can't read...",
    "Invalid resources directory. Can't parse directory data at RVA...",
    "Invalid TLS information. Can't read...",
    "Invalid type 0x...",
    "Invalid VS_VERSION_INFO block...",
    "No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE...",
    "Overlapping offsets in relocation data...",
    "Possibly corrupt file. AddressOfEntryPoint lies outside the file...",
    "Relocating image but PE does not have (or pefile cannot parse) a DIRECTORY_ENTRY_BASERELOC...",
    "Resource size...",
    "Rich Header is malformed...",
    "Rich Header is not in Microsoft format, possibly malformed...",
    "RVA AddressOfFunctions in the export directory points to an invalid...",
    "RVA AddressOfNames in the export directory points to an invalid...",
    "RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points...",
    "SizeOfHeaders is smaller than AddressOfEntryPoint...",
    "Suspicious flags set for section...",
    "Suspicious NumberOfRvaAndSizes in the Optional Header...",
    "Suspicious value found parsing section...",
    "The Bound Imports directory exists but can't be parsed...",
    "Too many warnings parsing section. Aborting...",
    "Too many errors parsing the Delay import directory...",
    "Too many errors parsing the import directory...",
    "Too many sections...",
    "Unknown UNWIND_CODE at...",
    "Unsupported version of UNWIND_INFO...",
    "...Contents are null-bytes.",
    "...No data in the file (is this brislow's virtsectblXP?).",
    "...PointerToRawData points beyond the end of the file.",
    "...PointerToRawData should normally be a multiple of FileAlignment, this might imply the file "
    "is trying to confuse tools which parse this incorrectly.",
    "...SizeOfRawData is larger than file.",
    "...VirtualSize is extremely large > 256MiB",
    "...VirtualAddress is beyond 0x10000000",
    "...symbol entries. Assuming corrupt.",
    "...ordinal entries. Assuming corrupt.",
    "...Assuming corrupt.",
}};

namespace {

// Marks the open side of a template; its length is also what gets cut off.
constexpr std::string_view kEllipsis = "...";

/// One template with its fixed text, the "..." taken off.
struct TemplateText {
  // The position in warning_templates, kept because splitting the table into two lists loses it.
  size_t row;
  std::string_view text;
};

/// The templates split by kind and measured once: every warning the parser
/// gives is sorted here, and a crafted file gives many thousands of them.
/// Every template has text beside its "...", so no text here is empty.
struct TemplateTexts {
  std::vector<TemplateText> suffixes;
  std::vector<TemplateText> prefixes;

  // The views point into string literals, which live as long as the program, so they cannot
  // dangle.
  TemplateTexts() {
    for (size_t row = 0; row < kWarningTemplateCount; ++row) {
      const std::string_view t = warning_templates[row];
      // The leading dots alone decide the kind. "...Assuming corrupt." becomes the 17-character
      // ending "Assuming corrupt.".
      if (t.starts_with(kEllipsis)) {
        suffixes.push_back({row, t.substr(kEllipsis.size())});
      } else {
        // The last three characters are cut without a check, so a template that does not start
        // with "..." must end with it. "Bad RVA in relocation data..." leaves 26 of its 29
        // characters.
        prefixes.push_back({row, t.substr(0, t.size() - kEllipsis.size())});
      }
    }
  }
};

// Split on the first call and reused afterwards, so each warning costs only comparisons.
const TemplateTexts& template_texts() {
  static const TemplateTexts texts;
  return texts;
}

// The first (last) byte is compared before the rest: most templates differ
// from a warning right there, and it saves a call per template.
bool begins_with(std::string_view warning, std::string_view prefix) {
  // The size test has to come first: front() is undefined on an empty string, and since no prefix
  // is empty, an empty warning stops there.
  return warning.size() >= prefix.size() && warning.front() == prefix.front() &&
         warning.starts_with(prefix);
}

bool finishes_with(std::string_view warning, std::string_view suffix) {
  // The size test guards back() in the same way.
  return warning.size() >= suffix.size() && warning.back() == suffix.back() &&
         warning.ends_with(suffix);
}

}  // namespace

// Gives -1 when nothing fits, because 0 is a valid row.
int warning_template_class(std::string_view warning) {
  const std::optional<size_t> row = choose_warning_template(warning);
  return row ? static_cast<int>(*row) : -1;
}

std::optional<size_t> choose_warning_template(std::string_view warning) {
  const TemplateTexts& texts = template_texts();
  std::optional<size_t> best;
  size_t best_length = 0;
  // Several endings can fit one warning. One that ends in "symbol entries. Assuming corrupt." fits
  // that 33-character text and also the 17-character "Assuming corrupt."; the longer, more
  // specific row wins whatever the table order.
  for (const TemplateText& suffix : texts.suffixes) {
    // Fitting texts of equal length are identical, so a tie could come only from a repeated
    // template, and the strict comparison would keep its first row.
    if (finishes_with(warning, suffix.text) && (!best || suffix.text.size() > best_length)) {
      best = suffix.row;
      best_length = suffix.text.size();
    }
  }
  // An ending beats any beginning, even a longer one. "Suspicious value found parsing section 0.
  // SizeOfRawData is larger than file." goes to the 34-character ending, although a 38-character
  // beginning fits too.
  if (best) return best;
  // Here too the longest text wins: a warning starting with "Error parsing the Delay import
  // directory at RVA" also fits the template without " at RVA", but 47 characters beat 40.
  for (const TemplateText& prefix : texts.prefixes) {
    if (begins_with(warning, prefix.text) && (!best || prefix.text.size() > best_length)) {
      best = prefix.row;
      best_length = prefix.text.size();
    }
  }
  // Empty when neither list has a fitting text.
  return best;
}

// Appends one flag per template in table order and then one total, so out grows by
// kWarningTemplateCount + 1 values however many warnings there are. With an empty list they are
// all zero.
void append_warning_features(std::vector<float>& out, const std::vector<std::string>& warnings) {
  // Repeated warnings are matched only once. The set holds views into the strings of warnings,
  // which must stay unchanged while it is in use.
  const std::set<std::string_view> distinct(warnings.begin(), warnings.end());
  bool chosen[kWarningTemplateCount] = {};
  for (std::string_view w : distinct) {
    // Different warnings may choose the same row and still set a single flag. A warning that fits
    // no template leaves no trace in the features.
    if (const std::optional<size_t> row = choose_warning_template(w)) chosen[*row] = true;
  }
  size_t count = 0;
  for (bool c : chosen) {
    out.push_back(c ? 1.0f : 0.0f);
    // A bool adds 0 or 1, so this counts templates, not warnings: three distinct warnings, two on
    // one row and one without a match, give a total of 1.
    count += c;
  }
  // The total follows the flags, so its position depends on kWarningTemplateCount.
  out.push_back(static_cast<float>(count));
}

}  // namespace ember
