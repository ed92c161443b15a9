/*
 * Each guard saves a variable's old state before overwriting it and writes it back on destruction.
 * The time zone and locale guards also tell the C library to reread its settings, since it keeps
 * its own copy.
 */
#include "testing/env_guard.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace testing_support {
namespace {

std::optional<std::string> currentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string currentCLocale() {
  // A null locale only queries. The result is copied because a later setlocale() call may
  // overwrite the returned text.
  const char* name = std::setlocale(LC_ALL, nullptr);
  return name != nullptr ? std::string(name) : std::string("C");
}

}  // namespace

EnvVarGuard::EnvVarGuard(std::string name, std::optional<std::string> value)
    : m_name(std::move(name)), m_previous(currentValue(m_name)) {
  assign(m_name, value);
}

EnvVarGuard::~EnvVarGuard() { assign(m_name, m_previous); }

TimeZoneGuard::TimeZoneGuard(std::optional<std::string> zone) : m_tz("TZ", std::move(zone)) {
  ::tzset();
}

TimeZoneGuard::TzsetOnExit::~TzsetOnExit() { ::tzset(); }

HomeGuard::HomeGuard(std::optional<std::string> home) : m_home("HOME", std::move(home)) {}

LocaleEnvGuard::LocaleEnvGuard(const std::string& locale)
    : m_previousCLocale(currentCLocale()), m_lcAll("LC_ALL", locale), m_lang("LANG", locale) {
  std::setlocale(LC_ALL, "");
}

// This body runs before the member guards restore LC_ALL and LANG, so it passes the saved name,
// not "".
LocaleEnvGuard::~LocaleEnvGuard() { std::setlocale(LC_ALL, m_previousCLocale.c_str()); }

}  // namespace testing_support
