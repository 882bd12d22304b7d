// Instants with the offset they are shown in, RFC 3339 text, and the zero time of year 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace corvellan::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();     // current time, in the local offset
  static Time NowUTC();  // current time, in UTC
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);  // in UTC
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // in UTC

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int64_t UnixMillis() const { return seconds_ * 1000 + nanos_ / 1000000; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC

  Time UTC() const;
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds Sub(const Time& other) const;
  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 with as many fractional digits as needed (none when zero) and "Z" for offset zero.
  std::string Format() const;
  // The date part in the instant's own offset, "YYYY-MM-DD".
  std::string Date() const;
  static Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.seconds_ != b.seconds_) return a.seconds_ <=> b.seconds_;
    return a.nanos_ <=> b.nanos_;
  }

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

 private:
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The local offset (seconds east of UTC) in force at that Unix second.
int32_t LocalOffset(int64_t unixSeconds);

}  // namespace corvellan::base
