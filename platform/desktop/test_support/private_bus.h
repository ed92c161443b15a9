#pragma once

// A private D-Bus bus for one test: a dbus-daemon of its own, listening in a fresh folder, with
// a configuration that lets every client own any name and activates no services. The daemon is
// killed when the object ends. Made and ended on the test's thread.

#include <memory>
#include <string>

#include <sys/types.h>

#include "testing/temp_folder.h"

namespace desktop_testing {

class PrivateBus {
 public:
  // Whether dbus-daemon is on PATH; tests skip without it.
  [[nodiscard]] static bool available();
  // Starts the daemon and waits for its address. Throws std::runtime_error when it does not
  // start.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] const std::string& address() const { return m_address; }

 private:
  testing_support::TempFolder m_folder;
  pid_t m_pid = -1;
  std::string m_address;
};

}  // namespace desktop_testing
