/*
 * Checks managers against a scripted or fixed provider while the test moves the clock by hand.
 * Each test sets up the clock first, then the service settings through a guard, and only then
 * creates and starts a manager, so what a read gives follows from the script, the settings and the
 * clock.
 */
#include "platform/location.h"

#include <chrono>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/scripted_location.h"

namespace {

using namespace std::chrono_literals;
using platform::authorization_status::kAuthorized;
using platform::authorization_status::kDenied;
using platform::authorization_status::kNotDetermined;
using platform::authorization_status::kRestricted;
using testing_support::LocationServiceGuard;
using testing_support::ManualClockGuard;
using testing_support::ScriptedLocationProvider;

// 438,000 hours after the clock's epoch; the tests use only this time and offsets from it.
const platform::Clock::TimePoint kStart{std::chrono::hours(24 * 365 * 50)};

platform::Location fixAt(double latitude, double longitude, platform::Clock::TimePoint when) {
  return platform::Location{{latitude, longitude}, 10, when};
}

TEST(LocationManagerTest, ReportsTheProviderWhileUpdatingAndKeepsTheLastFixAfterStopping) {
  ManualClockGuard time(kStart);
  auto provider = std::make_shared<ScriptedLocationProvider>();
  provider->at(kStart, fixAt(1, 2, kStart));
  provider->at(kStart + 10s, fixAt(3, 4, kStart + 10s));
  LocationServiceGuard service(provider);

  auto manager = platform::LocationManager::create();
  // The script already has a fix for this time, so the empty result comes from the missing start
  // alone.
  EXPECT_FALSE(manager->location().has_value()) << "not started";
  manager->startUpdatingLocation();
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(manager->location().has_value());
  EXPECT_EQ(manager->location()->coordinate.latitude, 1);

  time.clock().advance(10s);
  // No second start is needed: the passing of time alone turns the latitude from 1 to 3. This read
  // also makes the manager keep the second fix, which the check after stopping relies on.
  ASSERT_TRUE(manager->location().has_value());
  EXPECT_EQ(manager->location()->coordinate.latitude, 3);

  manager->stopUpdatingLocation();
  // With the provider now empty, a latitude of 3 can only come from what the manager kept.
  provider->always(std::nullopt);
  ASSERT_TRUE(manager->location().has_value());
  EXPECT_EQ(manager->location()->coordinate.latitude, 3);
}

TEST(LocationManagerTest, ServiceSettingsDecideWhetherFixesArrive) {
  ManualClockGuard time(kStart);
  auto provider = std::make_shared<ScriptedLocationProvider>();
  provider->always(fixAt(1, 2, kStart));
  // The two expectations are separate because a restricted or denied status stops fixes while the
  // services still report themselves on.
  const struct {
    const char* name;
    bool installProvider;
    bool enabled;
    int status;
    bool servicesReportedOn;
    bool fixArrives;
  } cases[] = {
      {"authorised", true, true, kAuthorized, true, true},
      {"not determined", true, true, kNotDetermined, true, true},
      {"restricted", true, true, kRestricted, true, false},
      {"denied", true, true, kDenied, true, false},
      {"switched off", true, false, kAuthorized, false, false},
      {"no provider", false, true, kAuthorized, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocationServiceGuard service(c.installProvider ? provider : nullptr, c.enabled, c.status);
    EXPECT_EQ(platform::LocationManager::locationServicesEnabled(), c.servicesReportedOn);
    EXPECT_EQ(platform::LocationManager::authorizationStatus(), c.status);
    auto manager = platform::LocationManager::create();
    manager->startUpdatingLocation();
    EXPECT_EQ(manager->location().has_value(), c.fixArrives);
  }
}

TEST(LocationManagerTest, FixedProviderStampsEachFixWithTheCurrentTime) {
  ManualClockGuard time(kStart);
  LocationServiceGuard service(
      std::make_shared<platform::FixedLocationProvider>(platform::Coordinate{52.5, 13.4}, 25));
  auto manager = platform::LocationManager::create();
  manager->startUpdatingLocation();
  // Advanced after the start, so the stamp shows the time of the read, not of the start.
  time.clock().advance(1h);
  const auto fix = manager->location();
  ASSERT_TRUE(fix.has_value());
  EXPECT_EQ(fix->coordinate.latitude, 52.5);
  EXPECT_EQ(fix->coordinate.longitude, 13.4);
  EXPECT_EQ(fix->horizontalAccuracyMeters, 25);
  EXPECT_EQ(fix->timestamp, kStart + 1h);
}

}  // namespace
