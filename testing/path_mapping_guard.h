#pragma once

// Installs a path mapping (platform/paths.h) for the guard's lifetime and puts the previous one
// back when it ends. For tests, while no other thread resolves paths.

#include <utility>

#include "platform/paths.h"

namespace testing_support {

class PathMappingGuard {
 public:
  explicit PathMappingGuard(platform::PathMapping mapping)
      : m_previous(platform::setPathMapping(std::move(mapping))) {}
  ~PathMappingGuard() { platform::setPathMapping(std::move(m_previous)); }
  PathMappingGuard(const PathMappingGuard&) = delete;
  PathMappingGuard& operator=(const PathMappingGuard&) = delete;

 private:
  platform::PathMapping m_previous;
};

}  // namespace testing_support
