/*
 * Implements Time as whole Unix seconds, nanoseconds kept in 0 to 999,999,999, and a display
 * offset. Floor division makes instants before 1970, such as the zero time of year 1, normalize
 * the same way as later ones. Dates come from std::chrono's civil calendar, Format and Parse share
 * the RFC 3339 layout, and conversions to the system clock or to durations saturate instead of
 * overflowing.
 */
#include "internal/base/time.h"

#include <climits>
#include <cstdint>
#include <ctime>

namespace corvellan::base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, so one second before 1970 falls on
// 1969-12-31, where plain division would give 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendDate(std::string* out, int64_t localSeconds) {
  int64_t day = FloorDiv(localSeconds, 86400);
  year_month_day ymd{sys_days{days{day}}};
  int y = static_cast<int>(ymd.year());
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  out->append(year);
  out->push_back('-');
  Append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out->push_back('-');
  Append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// Reads exactly n decimal digits at pos; on a short string or a non-digit it fails and leaves *out
// untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

int32_t LocalOffset(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // tm_gmtoff already includes daylight saving; an instant that localtime_r cannot convert is
  // shown as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds_ = seconds + nanos / 1000000000;
  t.nanos_ = nanos % 1000000000;
  // Moves a negative remainder into the seconds: FromUnix(5, -1) gives 4 s and 999,999,999 ns.
  if (t.nanos_ < 0) {
    t.nanos_ += 1000000000;
    t.seconds_ -= 1;
  }
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

Time Time::NowUTC() { return FromSystem(std::chrono::system_clock::now()); }
Time Time::Now() { return NowUTC().Local(); }

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffset(seconds_);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = FromUnix(seconds_, 0);
  int64_t total = static_cast<int64_t>(nanos_) + d.count() % 1000000000;
  t.seconds_ += d.count() / 1000000000 + FloorDiv(total, 1000000000);
  // Example: 900,000,000 ns plus 200 ms gives a total of 1,100,000,000, so one second carries and
  // 100,000,000 ns remain; taking 1 ns from 0 ns borrows a second and leaves 999,999,999.
  t.nanos_ = static_cast<int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Saturates instead of overflowing: the zero time of year 1 lies further from now than 292 years.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  int64_t seconds = seconds_ - other.seconds_;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds(INT64_MAX);
  if (seconds < -kMaxSeconds) return std::chrono::nanoseconds(INT64_MIN);
  // Within the bound the product fits in 64 bits, and a nanosecond difference between -999,999,999
  // and 999,999,999 cannot push it over.
  return std::chrono::nanoseconds(seconds * 1000000000 + (nanos_ - other.nanos_));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  // The system clock counts nanoseconds in 64 bits, about 1678 to 2262; the zero time of year 1 (every new
  // job's next attempt) and anything else outside saturate instead of overflowing.
  using Clock = std::chrono::system_clock;
  using Ticks = Clock::duration;
  constexpr int64_t kPerSecond = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
  constexpr int64_t kMaxSeconds = Ticks::max().count() / kPerSecond - 1;
  if (seconds_ > kMaxSeconds) return Clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return Clock::time_point::min();
  return Clock::time_point(Ticks(seconds_ * kPerSecond) +
                           std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(nanos_)));
}

std::string Time::Date() const {
  std::string out;
  AppendDate(&out, seconds_ + offset_);
  return out;
}

std::string Time::Format() const {
  std::string out;
  int64_t local = seconds_ + offset_;
  AppendDate(&out, local);
  // Seconds of the local day, 0 to 86399 even before 1970, thanks to floor division.
  int64_t sod = local - FloorDiv(local, 86400) * 86400;
  out.push_back('T');
  Append2(&out, static_cast<int>(sod / 3600));
  out.push_back(':');
  Append2(&out, static_cast<int>(sod / 60 % 60));
  out.push_back(':');
  Append2(&out, static_cast<int>(sod % 60));
  if (nanos_ != 0) {
    std::string frac = std::to_string(nanos_);
    frac.insert(frac.begin(), 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    // An offset of -10800 prints as -03:00; any seconds within the offset are not shown.
    Append2(&out, off / 3600);
    out.push_back(':');
    Append2(&out, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Error::New("hora inválida: formato RFC 3339 esperado"); };
  int year, month, day, hour, minute, second;
  // Checks the fixed 19-character date and time first; requiring at least 20 characters leaves
  // room for one zone character, so s[19] can be read.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, truncating to nanoseconds; fewer digits are
      // padded below, so .123 becomes 123,000,000.
      if (count < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return bad();
    while (count < 9) {
      frac *= 10;
      ++count;
    }
    nanos = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must read exactly +HH:MM with hours up to 23; +05:30 becomes 19800 and -03:00
    // becomes -10800.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Calendar checks come last: ymd.ok() refuses dates such as February 30, and second 60 is
  // refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t daysSince = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // Subtracting the offset turns local fields into UTC: 12:00:00-03:00 is stored as 15:00:00 UTC,
  // with offset -10800 kept for display.
  t.seconds_ = daysSince * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

}  // namespace corvellan::base
