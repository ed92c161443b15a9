/*
 * Runs the desktop location provider, and the choice between location sources, against a stub
 * service on a private message bus. The fixture starts the bus, each test puts the stub on it, and
 * the code under test gets the bus address as its system bus. Fixes reach the provider on its own
 * bus thread, so the first test polls for them. The second test walks a table of configurations
 * and checks the answer, the log line and what the location manager then reports.
 */
#include "platform/desktop/desktop_location.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/test_support/private_bus.h"
#include "platform/desktop/test_support/stub_services.h"
#include "testing/log_capture.h"
#include "testing/scripted_location.h"

namespace {

using namespace std::chrono_literals;
using desktop_testing::kBusWait;
using desktop_testing::PrivateBus;
using desktop_testing::StubLocationService;
using platform::desktop::DesktopLocationProvider;
using platform::desktop::LocationSource;

// The provider's fix once it has one at `latitude`, or its last fix after kBusWait.
std::optional<platform::Location> waitForLatitude(const platform::LocationProvider& provider,
                                                  double latitude) {
  const auto deadline = std::chrono::steady_clock::now() + kBusWait;
  auto fix = provider.currentLocation();
  // A latitude crosses D-Bus as a double, unchanged, so exact comparison works. An older fix keeps
  // the loop going: after 52.5, waiting for 48.1 does not stop at the fix already held.
  while ((!fix || fix->coordinate.latitude != latitude) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    fix = provider.currentLocation();
  }
  return fix;
}

class DesktopLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can dereference m_bus
    // without checking it.
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    m_bus.emplace();
  }

  std::optional<PrivateBus> m_bus;
  testing_support::LocationServiceGuard m_service{nullptr};
};

TEST_F(DesktopLocationTest, ProviderIdentifiesItselfAndKeepsTheNewestSoundFix) {
  // Declared before the provider so that it outlives it: the provider joins its bus thread while
  // the stub still exists.
  StubLocationService service(m_bus->address());
  std::string failure;
  auto provider = DesktopLocationProvider::create({{}, m_bus->address()}, failure);
  ASSERT_TRUE(provider) << failure;
  // create() sets the desktop identity before it calls Start, so the stub already knows it when
  // the start arrives.
  EXPECT_EQ(service.waitForStart(), "quillsort");
  EXPECT_FALSE(provider->currentLocation()) << "no fix before the service reports one";

  service.publish(52.5, 13.4, 20, 1'700'000'000);
  const auto fix = waitForLatitude(*provider, 52.5);
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->coordinate.longitude, 13.4);
  EXPECT_EQ(fix->horizontalAccuracyMeters, 20);
  EXPECT_EQ(fix->timestamp, platform::Clock::TimePoint(1'700'000'000s));

  // A location the service describes with the wrong types leaves the last fix in place; the
  // sound one after it shows the broken one was handled.
  service.publishWithTextLatitude(1);
  service.publish(48.1, 11.6, 30, 1'700'000'060);
  ASSERT_TRUE(waitForLatitude(*provider, 48.1));
}

TEST_F(DesktopLocationTest, InstallChoosesDesktopThenFixedThenNone) {
  const platform::Coordinate configured{47.37, 8.54};
  const struct {
    const char* name;
    bool serviceRunning;
    bool useDesktopService;
    std::optional<platform::Coordinate> fixedPosition;
    LocationSource expected;
    // Only the beginning is compared, because the reason for a missing service is the bus error's
    // own text.
    const char* logStart;
  } cases[] = {
      {"service reachable", true, true, configured, LocationSource::DesktopService,
       "Quillsort: Location from the desktop's location service."},
      {"service missing, position configured", false, true, configured,
       LocationSource::FixedPosition, "Quillsort: Location from the configured position"},
      {"service not wanted", true, false, configured, LocationSource::FixedPosition,
       "Quillsort: Location from the configured position (desktop location service: not wanted"},
      {"service missing, no position", false, true, std::nullopt, LocationSource::None,
       "Quillsort: No location (desktop location service: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StubLocationService> service;
    // Without the stub nobody answers GetClient on this bus, so create() fails and the next source
    // gets its turn.
    if (c.serviceRunning) service.emplace(m_bus->address());
    testing_support::LogCapture log;
    // An accuracy of 25 differs from the default of 100, so the check below shows that the
    // configured value arrives.
    const auto chosen = platform::desktop::installLocationProvider(
        {{}, m_bus->address()}, {c.useDesktopService, c.fixedPosition, 25});
    EXPECT_EQ(chosen, c.expected);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with(c.logStart)) << log.lines()[0];
    EXPECT_EQ(platform::LocationManager::locationServicesEnabled(),
              c.expected != LocationSource::None);

    // The fixed position is there at once, without waiting; the desktop row is left out because
    // the stub publishes no fix here.
    if (c.expected == LocationSource::FixedPosition) {
      auto manager = platform::LocationManager::create();
      manager->startUpdatingLocation();
      const auto fix = manager->location();
      ASSERT_TRUE(fix);
      EXPECT_EQ(fix->coordinate.latitude, configured.latitude);
      EXPECT_EQ(fix->horizontalAccuracyMeters, 25);
    }
    // The installed provider may use the stub's bus; drop it before the stub goes.
    platform::setLocationProvider(nullptr);
  }
}

}  // namespace
