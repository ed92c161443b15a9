#pragma once

// Where the desktop backends find the desktop: the addresses of the user's session bus and of
// the system bus. Plain data.

#include <string>

namespace platform::desktop {

struct BusAddresses {
  // A D-Bus address ("unix:path=/run/user/1000/bus"); empty means the session bus the
  // environment names (DBUS_SESSION_BUS_ADDRESS).
  std::string session;
  // A D-Bus address; empty means the machine's system bus.
  std::string system;
};

}  // namespace platform::desktop
