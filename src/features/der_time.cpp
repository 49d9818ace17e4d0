// UTCTime and GeneralizedTime: strict syntax and ranges, parsed in place
// (a hostile time text may be arbitrarily long; nothing is copied).

#include <cmath>
#include <string_view>

#include "features/internal/der.hpp"

namespace ember {
namespace {

// The fields as written in the text, in its own zone. Parts the text omits stay zero, and ranges
// are not checked until der_time has the complete set.
struct CivilTime {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t offset = 0;     ///< seconds east of UTC
  double fraction = 0.0;  ///< seconds
};

/// Reads a time text front to back; every accessor is bounds-checked.
class TimeText {
 public:
  // Only views the element's bytes, so the buffer behind the Tlv must outlive this object.
  explicit TimeText(const Tlv& t)
      : text_(reinterpret_cast<const char*>(t.data), static_cast<size_t>(t.length)) {}

  size_t size() const { return text_.size(); }
  bool is_digit(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }
  // False also when the range runs past the end, which lets the parsers use it to test for
  // optional fields.
  bool digits(size_t from, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
      if (!is_digit(from + i)) return false;
    }
    return true;
  }
  /// The number of `count` digits at `from`; callers check digits() first.
  int64_t number(size_t from, size_t count) const {
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + (text_[from + i] - '0');
    return value;
  }
  bool at(size_t i, char c) const { return i < text_.size() && text_[i] == c; }

 private:
  std::string_view text_;
};

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

/// Days from 1970-01-01 to a proleptic Gregorian date (year >= 1).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, which puts the leap day at the end. 2000-03-01 gives era 5 and
  // zero for yoe, doy and doe, so 5 * 146097 - 719468 = 11017 days.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  // Turns a month counted from March into its first day of the year: April is 1, (153 + 2) / 5 =
  // 31; May is 2, (306 + 2) / 5 = 61.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

/// Reads the zone designator at `pos`; returns the position after it.
size_t read_utc_zone(const TimeText& text, size_t pos, CivilTime& time) {
  // A UTCTime must name its zone, unlike a GeneralizedTime, where a missing one is read as UTC.
  if (pos >= text.size()) throw ParseFail("utctime zone");
  if (text.at(pos, 'Z')) return pos + 1;
  if (!text.at(pos, '+') && !text.at(pos, '-')) throw ParseFail("utctime zone");
  const int64_t sign = text.at(pos, '-') ? -1 : 1;
  if (!text.digits(pos + 1, 4)) throw ParseFail("utctime offset");
  // "+0130" gives 3600 + 1800 = 5400 seconds, and "-0130" the negative of that.
  time.offset = sign * (text.number(pos + 1, 2) * 3600 + text.number(pos + 3, 2) * 60);
  return pos + 5;
}

size_t parse_utc_time(const TimeText& text, CivilTime& time) {
  if (!text.digits(0, 10)) throw ParseFail("utctime");
  const int64_t yy = text.number(0, 2);
  // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
  time.year = yy < 50 ? 2000 + yy : 1900 + yy;
  time.month = text.number(2, 2);
  time.day = text.number(4, 2);
  time.hour = text.number(6, 2);
  time.minute = text.number(8, 2);
  size_t pos = 10;
  // Seconds are optional. A single stray digit fails this test and is then refused as a zone.
  if (text.digits(10, 2)) {
    time.second = text.number(10, 2);
    pos = 12;
  }
  return read_utc_zone(text, pos, time);
}

size_t parse_generalized_time(const TimeText& text, CivilTime& time) {
  if (!text.digits(0, 10)) throw ParseFail("gentime");
  time.year = text.number(0, 4);
  time.month = text.number(4, 2);
  time.day = text.number(6, 2);
  time.hour = text.number(8, 2);
  size_t pos = 10;
  bool has_minutes = false;
  bool has_seconds = false;
  // Minutes are optional, and seconds are looked for only after minutes. The two flags record
  // which unit a following fraction divides.
  if (text.digits(10, 2)) {
    time.minute = text.number(10, 2);
    has_minutes = true;
    pos = 12;
    if (text.digits(12, 2)) {
      time.second = text.number(12, 2);
      has_seconds = true;
      pos = 14;
    }
  }
  if (text.at(pos, '.') || text.at(pos, ',')) {
    ++pos;
    if (!text.is_digit(pos)) throw ParseFail("gentime fraction");
    double fraction = 0.0;
    double weight = 0.1;
    // Weights fall to zero long before a hostile run of digits ends; the walk stays linear.
    for (; text.is_digit(pos); ++pos) {
      fraction += static_cast<double>(text.number(pos, 1)) * weight;
      weight /= 10;
    }
    // The fraction belongs to the smallest unit present: "2020010112.5" has hours only, so .5 is
    // 0.5 * 3600 = 1800 seconds, or 12:30.
    time.fraction = has_seconds ? fraction : has_minutes ? fraction * 60 : fraction * 3600;
  }
  if (pos >= text.size()) return pos;  // no zone designator: UTC
  if (text.at(pos, 'Z')) return pos + 1;
  if (!text.at(pos, '+') && !text.at(pos, '-')) throw ParseFail("trailing time data");
  const int64_t sign = text.at(pos, '-') ? -1 : 1;
  if (!text.digits(pos + 1, 2)) throw ParseFail("gentime offset");
  int64_t offset = text.number(pos + 1, 2) * 3600;
  pos += 3;
  // The offset's minutes may be missing. A lone digit is left unread, and der_time then rejects it
  // as trailing data.
  if (text.digits(pos, 2)) {
    offset += text.number(pos, 2) * 60;
    pos += 2;
  }
  time.offset = sign * offset;
  return pos;
}

}  // namespace

// Returns seconds since 1970 in UTC, negative for earlier dates, and throws ParseFail for anything
// but a complete, valid time.
double der_time(const Tlv& t) {
  if (t.tag_class != kClassUniversal || (t.tag != kTagUtcTime && t.tag != kTagGeneralizedTime)) {
    throw ParseFail("not a time");
  }
  const TimeText text(t);
  CivilTime time;
  const size_t end =
      t.tag == kTagUtcTime ? parse_utc_time(text, time) : parse_generalized_time(text, time);
  if (end != text.size()) throw ParseFail("trailing time data");

  // The order matters: the month is tested before days_in_month uses it as an index. A leap second
  // written as 60 is refused.
  const bool valid = time.year != 0 && time.month >= 1 && time.month <= 12 && time.day >= 1 &&
                     time.day <= days_in_month(time.year, time.month) && time.hour <= 23 &&
                     time.minute <= 59 && time.second <= 59;
  if (!valid) throw ParseFail("bad time value");

  // The offset is east of UTC, so it is subtracted: 12:00 at +0100 is 11:00 UTC.
  const int64_t seconds = days_from_civil(time.year, time.month, time.day) * 86400 +
                          time.hour * 3600 + time.minute * 60 + time.second - time.offset;
  // The fraction is kept to whole microseconds.
  return static_cast<double>(seconds) + std::floor(time.fraction * 1000000 + 0.000001) / 1000000;
}

}  // namespace ember
