#include "platform/date_formatter.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/log.h"

namespace platform {
namespace {

constexpr std::string_view kDefaultLocale = "en_US_POSIX";
constexpr std::string_view kDefaultPattern = "HH:mm";

// The process's local zone as it is now. ICU caches its default zone at first use, so the host
// zone is detected afresh (TZ, then /etc/localtime) instead of asking for the default.
std::unique_ptr<icu::TimeZone> detectLocalTimeZone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  return zone;
}

UDate toUDate(Clock::TimePoint date) {
  // UDate is milliseconds since the epoch; round down, so a time just before a minute's end
  // still formats as that minute, also before 1970.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch());
  return static_cast<UDate>(ms.count());
}

Clock::TimePoint fromUDate(UDate date) {
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(date)));
  return Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(ms));
}

}  // namespace

struct DateFormatter::Impl {
  std::string localeIdentifier{kDefaultLocale};
  std::string pattern{kDefaultPattern};
  std::unique_ptr<icu::TimeZone> zone = detectLocalTimeZone();

  // Built on first use after a change of locale or pattern; null after ICU refused it.
  mutable std::unique_ptr<icu::SimpleDateFormat> format;
  mutable bool formatTried = false;

  void invalidate() {
    format.reset();
    formatTried = false;
  }

  icu::SimpleDateFormat* formatter() const {
    if (formatTried) return format.get();
    formatTried = true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(localeIdentifier.c_str());
    auto made = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(
            icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        locale, status);
    if (U_FAILURE(status)) {
      logf("DateFormatter: pattern \"{}\" in locale \"{}\" refused: {}", pattern, localeIdentifier,
           u_errorName(status));
      return nullptr;
    }
    made->setTimeZone(*zone);
    made->setLenient(false);
    // setLenient(false) leaves these two on; strict parsing wants them off too.
    made->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    made->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    format = std::move(made);
    return format.get();
  }
};

DateFormatter::DateFormatter() : m_impl(std::make_unique<Impl>()) {}

DateFormatter::~DateFormatter() = default;

void DateFormatter::setLocaleIdentifier(std::string_view identifier) {
  m_impl->localeIdentifier = identifier;
  m_impl->invalidate();
}

void DateFormatter::setDateFormat(std::string_view pattern) {
  m_impl->pattern = pattern;
  m_impl->invalidate();
}

const std::string& DateFormatter::dateFormat() const { return m_impl->pattern; }

std::string DateFormatter::stringFromDate(Clock::TimePoint date) const {
  icu::SimpleDateFormat* format = m_impl->formatter();
  if (format == nullptr) return {};
  icu::UnicodeString text;
  format->format(toUDate(date), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::optional<Clock::TimePoint> DateFormatter::dateFromString(std::string_view text) const {
  icu::SimpleDateFormat* format = m_impl->formatter();
  if (format == nullptr) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate date = format->parse(input, position);
  // All of the text must fit: ICU stops at the pattern's end and leaves the rest unread.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return fromUDate(date);
}

}  // namespace platform
