#pragma once

// RAII guards for the process environment in tests: each sets (or unsets) a variable for its
// lifetime and restores the previous value, or the variable's absence, when it ends. The
// environment is process-wide and not thread-safe: use these only while no other thread reads it
// (GoogleTest runs tests one at a time). Not copyable or movable; nest them freely, they restore
// in reverse order of construction.

#include <optional>
#include <string>

namespace testing_support {

// One environment variable. A value of std::nullopt unsets it for the guard's lifetime.
class EnvVarGuard {
 public:
  EnvVarGuard(std::string name, std::optional<std::string> value);
  ~EnvVarGuard();
  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;

  [[nodiscard]] const std::string& name() const { return m_name; }

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

// TZ, with tzset() called on setting and on restoring, so the C library's local time follows.
// Use an Olson identifier ("Europe/Berlin", "America/New_York", "UTC"): ICU, under the platform's
// date formatter, recognises those. A platform::DateFormatter picks up the zone when it is made,
// so make formatters after the guard.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(std::optional<std::string> zone);
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  // Calls tzset() when it ends, which is after m_tz (declared later) has restored TZ.
  struct TzsetOnExit {
    TzsetOnExit() = default;
    TzsetOnExit(const TzsetOnExit&) = delete;
    TzsetOnExit& operator=(const TzsetOnExit&) = delete;
    ~TzsetOnExit();
  };
  TzsetOnExit m_tzsetOnExit;
  EnvVarGuard m_tz;
};

// HOME (what platform::expandTilde and the default path mapping read first).
class HomeGuard {
 public:
  explicit HomeGuard(std::optional<std::string> home);
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

 private:
  EnvVarGuard m_home;
};

// The user's locale settings: LC_ALL and LANG are set to `locale` (for example "de_DE.UTF-8" or
// "en_US.UTF-8") and the C library's locale is set from them with setlocale(LC_ALL, "") (which
// may fail quietly when the machine lacks that locale; the variables are set all the same). On
// ending, the variables and the C library's previous locale are restored.
class LocaleEnvGuard {
 public:
  explicit LocaleEnvGuard(const std::string& locale);
  ~LocaleEnvGuard();
  LocaleEnvGuard(const LocaleEnvGuard&) = delete;
  LocaleEnvGuard& operator=(const LocaleEnvGuard&) = delete;

 private:
  std::string m_previousCLocale;
  EnvVarGuard m_lcAll;
  EnvVarGuard m_lang;
};

}  // namespace testing_support
