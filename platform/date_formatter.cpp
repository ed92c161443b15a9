#include "platform/date_formatter.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>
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
constexpr std::string_view kWeekdayPattern = "cccc";
constexpr const char* kSystemZoneFile = "/etc/localtime";

// Bounds of the process-wide caches; past them a cache starts again empty.
constexpr std::size_t kMaximumPrototypes = 64;
constexpr std::size_t kMaximumParsedTexts = 512;
constexpr std::chrono::seconds kZoneFileCheckInterval{1};

constexpr std::int64_t kMillisecondsPerMinute = 60'000;
constexpr std::int64_t kMillisecondsPerHour = 3'600'000;
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
// Dates within about 30,000 years of 1970 take the computed path for the fixed patterns; ICU's
// calendar handles all of them alike (its own limits are far beyond).
constexpr double kComputedRangeMilliseconds = 1e15;

// What the detected zone depends on besides TZ: the system zone file, as the link itself and as
// the file it leads to (identity and modification time of each; zero when missing).
struct FileIdentity {
  std::array<std::int64_t, 4> link{};
  std::array<std::int64_t, 4> target{};
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::array<std::int64_t, 4> identityOf(const struct stat& status) {
  return {static_cast<std::int64_t>(status.st_dev), static_cast<std::int64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

FileIdentity systemZoneFileIdentity() {
  FileIdentity identity;
  struct stat status {};
  if (::lstat(kSystemZoneFile, &status) == 0) identity.link = identityOf(status);
  if (::stat(kSystemZoneFile, &status) == 0) identity.target = identityOf(status);
  return identity;
}

// The process's local zone as it is now, detected from TZ, then /etc/localtime (ICU's cached
// default zone is never asked, since it is fixed at first use).
std::unique_ptr<icu::TimeZone> detectLocalTimeZone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  return zone;
}

// The local zone, detected again only when TZ's value has changed since the last detection, or
// the system zone file has (looked at again at most once a second: a system's zone changes
// seldom, and two file look-ups per formatter would cost more than the rest of a time test). So
// every formatter gets the zone as it is when it is made, and one made right after a test sets
// TZ gets that zone. Each detection gets a new generation number, which the parse cache is keyed
// by.
struct LocalZone {
  std::shared_ptr<const icu::TimeZone> zone;
  std::uint64_t generation = 0;
};

LocalZone currentLocalTimeZone() {
  struct Detected {
    bool tzSet = false;
    std::string tz;
    FileIdentity file;
    std::chrono::steady_clock::time_point fileChecked;
    LocalZone local;
  };
  static std::mutex mutex;
  static std::optional<Detected> last;
  static std::uint64_t generations = 0;

  const std::lock_guard lock(mutex);
  // TZ is read under the lock so that two threads never detect from different values at once.
  const char* tz = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  if (last && last->tzSet == (tz != nullptr) && (tz == nullptr || last->tz == tz)) {
    if (now - last->fileChecked < kZoneFileCheckInterval) return last->local;
    last->fileChecked = now;
    if (last->file == systemZoneFileIdentity()) return last->local;
  }
  Detected detected{.tzSet = tz != nullptr,
                    .tz = tz ? tz : "",
                    .file = systemZoneFileIdentity(),
                    .fileChecked = now,
                    .local = {}};
  detected.local.zone = detectLocalTimeZone();
  detected.local.generation = ++generations;
  last = std::move(detected);
  return last->local;
}

// Formats by (locale, pattern), made once and cloned for each formatter: cloning is far cheaper
// than building one, and a clone of a never-used prototype is the same as a new format. A
// refusal is kept too, with ICU's error, so that each formatter still logs it.
struct Prototype {
  std::unique_ptr<icu::SimpleDateFormat> format;
  UErrorCode refusal = U_ZERO_ERROR;
};

std::unique_ptr<icu::SimpleDateFormat> cloneOfPrototype(const std::string& localeIdentifier,
                                                        const std::string& pattern,
                                                        UErrorCode& refusal) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Prototype, std::less<>> prototypes;

  const std::lock_guard lock(mutex);
  auto key = std::make_pair(localeIdentifier, pattern);
  auto found = prototypes.find(key);
  if (found == prototypes.end()) {
    if (prototypes.size() >= kMaximumPrototypes) prototypes.clear();
    Prototype made;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(localeIdentifier.c_str());
    auto format = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(
            icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        locale, status);
    if (U_FAILURE(status)) {
      made.refusal = status;
    } else {
      format->setLenient(false);
      // setLenient(false) leaves these two on; strict parsing wants them off too.
      format->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
      format->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
      made.format = std::move(format);
    }
    found = prototypes.emplace(std::move(key), std::move(made)).first;
  }
  refusal = found->second.refusal;
  if (!found->second.format) return nullptr;
  return std::unique_ptr<icu::SimpleDateFormat>(found->second.format->clone());
}

// Parsed texts of the fixed patterns, by zone generation, pattern and text. Parsing is a function
// of the zone, locale, pattern and text alone (fields the pattern lacks come from the cleared
// calendar), so an answer once had holds for every formatter of that zone.
struct ParseKey {
  std::uint64_t generation;
  std::string pattern;
  std::string text;
  friend auto operator<=>(const ParseKey&, const ParseKey&) = default;
};

class ParseCache {
 public:
  std::optional<std::optional<UDate>> find(const ParseKey& key) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
  }
  void add(ParseKey key, std::optional<UDate> date) {
    const std::lock_guard lock(m_mutex);
    if (m_entries.size() >= kMaximumParsedTexts) m_entries.clear();
    m_entries.emplace(std::move(key), date);
  }

 private:
  std::mutex m_mutex;
  std::map<ParseKey, std::optional<UDate>> m_entries;
};

ParseCache& parseCache() {
  static ParseCache cache;
  return cache;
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

std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The text of the two fixed patterns in "en_US_POSIX", computed as ICU's Gregorian calendar
// computes its fields: the zone's raw and daylight offsets at the instant are added to it, and
// the day, hour and minute are taken from the local milliseconds. "HH:mm" is the two-digit hour
// of the day and minute; "cccc" the English stand-alone weekday name (1970-01-01 was a Thursday;
// the calendar's switch from Julian to Gregorian keeps the weekdays). Nothing where ICU should
// answer instead (dates far off, a zone that fails).
std::optional<std::string> computedText(const icu::TimeZone& zone, std::string_view pattern,
                                        UDate date) {
  if (!(std::fabs(date) < kComputedRangeMilliseconds)) return std::nullopt;
  int32_t rawOffset = 0;
  int32_t dstOffset = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(date, false, rawOffset, dstOffset, status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto local = static_cast<std::int64_t>(date) + rawOffset + dstOffset;
  const std::int64_t days = floorDivide(local, kMillisecondsPerDay);
  const std::int64_t inDay = local - days * kMillisecondsPerDay;
  if (pattern == kDefaultPattern) {
    const auto hour = static_cast<int>(inDay / kMillisecondsPerHour);
    const auto minute = static_cast<int>(inDay % kMillisecondsPerHour / kMillisecondsPerMinute);
    return std::string{static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
                       static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10)};
  }
  static constexpr std::array<std::string_view, 7> kWeekdays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const std::int64_t weekday = days + 4 - floorDivide(days + 4, 7) * 7;
  return std::string(kWeekdays[static_cast<std::size_t>(weekday)]);
}

}  // namespace

struct DateFormatter::Impl {
  std::string localeIdentifier{kDefaultLocale};
  std::string pattern{kDefaultPattern};
  LocalZone zone = currentLocalTimeZone();

  // Built on first use after a change of locale or pattern; null after ICU refused it.
  mutable std::unique_ptr<icu::SimpleDateFormat> format;
  mutable bool formatTried = false;

  void invalidate() {
    format.reset();
    formatTried = false;
  }

  // The fixed patterns whose text is computed and whose parsed texts are kept.
  [[nodiscard]] bool hasFixedPattern() const {
    return localeIdentifier == kDefaultLocale &&
           (pattern == kDefaultPattern || pattern == kWeekdayPattern);
  }

  icu::SimpleDateFormat* formatter() const {
    if (formatTried) return format.get();
    formatTried = true;
    UErrorCode refusal = U_ZERO_ERROR;
    auto made = cloneOfPrototype(localeIdentifier, pattern, refusal);
    if (!made) {
      logf("DateFormatter: pattern \"{}\" in locale \"{}\" refused: {}", pattern, localeIdentifier,
           u_errorName(refusal));
      return nullptr;
    }
    made->setTimeZone(*zone.zone);
    format = std::move(made);
    return format.get();
  }

  [[nodiscard]] std::optional<UDate> parse(std::string_view text) const {
    icu::SimpleDateFormat* parser = formatter();
    if (parser == nullptr) return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate date = parser->parse(input, position);
    // All of the text must fit: ICU stops at the pattern's end and leaves the rest unread.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) {
      return std::nullopt;
    }
    return date;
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
  const UDate when = toUDate(date);
  if (m_impl->hasFixedPattern()) {
    if (auto text = computedText(*m_impl->zone.zone, m_impl->pattern, when)) return *text;
  }
  icu::SimpleDateFormat* format = m_impl->formatter();
  if (format == nullptr) return {};
  icu::UnicodeString text;
  format->format(when, text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::optional<Clock::TimePoint> DateFormatter::dateFromString(std::string_view text) const {
  if (!m_impl->hasFixedPattern()) {
    const auto date = m_impl->parse(text);
    return date ? std::optional(fromUDate(*date)) : std::nullopt;
  }
  ParseKey key{m_impl->zone.generation, m_impl->pattern, std::string(text)};
  auto date = parseCache().find(key);
  if (!date) {
    date = m_impl->parse(text);
    parseCache().add(std::move(key), *date);
  }
  return *date ? std::optional(fromUDate(**date)) : std::nullopt;
}

}  // namespace platform
