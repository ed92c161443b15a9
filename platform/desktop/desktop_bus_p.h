#pragma once

// Opening a bus connection for one backend. Each backend owns its connection and runs the
// connection's event loop on the connection's own thread (enterEventLoopAsync); replies to
// asynchronous calls and signals are handled there.

#include <chrono>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/desktop/desktop_bus.h"

namespace platform::desktop {

enum class BusKind { Session, System };

// How long a call to a desktop service may take before it counts as failed.
inline constexpr std::chrono::milliseconds kCallTimeout{2000};

// A connection to the bus of `kind` at its address in `addresses`, or null when the bus cannot
// be reached; `failure` then says why. Never throws.
[[nodiscard]] std::unique_ptr<sdbus::IConnection> openBus(BusKind kind,
                                                          const BusAddresses& addresses,
                                                          std::string& failure);

// Reads the arguments of a signal (or any message) in order; false when the message does not
// hold them, as a signal from a misbehaving service may not. Never throws.
template <typename... Args>
[[nodiscard]] bool readArguments(sdbus::Message& message, Args&... args) {
  // sdbus reports a mismatch by throwing; for outside input that is an expected outcome.
  try {
    (message >> ... >> args);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Stops `connection`'s event loop and joins its thread. Never throws (a destructor calls it).
void stopEventLoop(sdbus::IConnection& connection) noexcept;

// The text of a D-Bus failure for a log line: its name, and its message when there is one.
[[nodiscard]] std::string describe(const sdbus::Error& error);

}  // namespace platform::desktop
