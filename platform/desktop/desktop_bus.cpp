#include "platform/desktop/desktop_bus.h"

#include "platform/desktop/desktop_bus_p.h"

namespace platform::desktop {

std::unique_ptr<sdbus::IConnection> openBus(BusKind kind, const BusAddresses& addresses,
                                            std::string& failure) {
  const std::string& address = kind == BusKind::Session ? addresses.session : addresses.system;
  // sdbus reports an unreachable bus by throwing; here that is an expected outcome.
  try {
    if (!address.empty()) return sdbus::createSessionBusConnectionWithAddress(address);
    return kind == BusKind::Session ? sdbus::createSessionBusConnection()
                                    : sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& error) {
    failure = describe(error);
  }
  return nullptr;
}

void stopEventLoop(sdbus::IConnection& connection) noexcept {
  // Leaving the loop fails only when it was never entered; there is nothing to stop then.
  try {
    connection.leaveEventLoop();
  } catch (const sdbus::Error&) {
  }
}

std::string describe(const sdbus::Error& error) {
  if (error.getMessage().empty()) return error.getName();
  return error.getName() + ": " + error.getMessage();
}

}  // namespace platform::desktop
