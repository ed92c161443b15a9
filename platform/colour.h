#pragma once

// A colour as the platform keeps it: either red, green, blue and alpha, or a grey level and
// alpha (a grey-scale colour has two components). Components are single-precision numbers from
// 0 to 1. Plain value; any thread.

#include <array>
#include <cstddef>

namespace platform {

class Colour {
 public:
  [[nodiscard]] static Colour rgba(float red, float green, float blue, float alpha);
  [[nodiscard]] static Colour grey(float white, float alpha);

  // 4 for an RGBA colour, 2 for a grey one.
  [[nodiscard]] std::size_t numberOfComponents() const { return m_count; }
  // The components in order (red, green, blue, alpha or white, alpha).
  [[nodiscard]] const float* components() const { return m_components.data(); }

  friend bool operator==(const Colour&, const Colour&) = default;

 private:
  Colour() = default;
  std::array<float, 4> m_components{};
  std::size_t m_count = 0;
};

}  // namespace platform
