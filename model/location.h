#pragma once

// Location helpers: the device's position as one blocking call, and the radius test. The blocking
// call must not run on the main thread (it waits for the main thread). The radius test keeps no
// state and runs on any thread.

#include <optional>

#include "platform/location.h"

class QuillsortSynchronousUserLocator {
 public:
  // The device's position: polls about once a second until a fix with accuracy at most
  // `accuracyMeters` and younger than `maximumAgeSeconds` arrives or `timeoutSeconds` pass; then
  // the newest fix, good or not, or nothing.
  [[nodiscard]] static std::optional<platform::Location> locationWithAccuracy(
      double accuracyMeters, int maximumAgeSeconds, double timeoutSeconds);
};

// Whether `position` lies within `radiusMeters` of `centre`.
[[nodiscard]] bool isWithinRadius(platform::Coordinate centre, platform::Coordinate position,
                                  int radiusMeters);
