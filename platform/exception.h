#pragma once

// The failure that host operations and platform services raise. It carries a name (the kind of
// failure, for example "NSInvalidArgumentException") and a reason (what went wrong). Handlers
// catch it per item and log "...: <name>: <reason>". Safe to copy between threads.

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  Exception(std::string name, std::string reason);

  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] const std::string& reason() const { return m_reason; }

 private:
  std::string m_name;
  std::string m_reason;
};

}  // namespace platform
