/*
 * Builds what() as "name: reason" before the two strings are moved into members.
 */
#include "platform/exception.h"

#include <utility>

namespace platform {

Exception::Exception(std::string name, std::string reason)
    : std::runtime_error(name + ": " + reason),
      m_name(std::move(name)),
      m_reason(std::move(reason)) {}

}  // namespace platform
