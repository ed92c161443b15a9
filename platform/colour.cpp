#include "platform/colour.h"

namespace platform {

// Components are kept as given, as the platform keeps them; nothing is clamped to 0...1.
Colour Colour::rgba(float red, float green, float blue, float alpha) {
  Colour colour;
  colour.m_components = {red, green, blue, alpha};
  colour.m_count = 4;
  return colour;
}

Colour Colour::grey(float white, float alpha) {
  Colour colour;
  colour.m_components = {white, alpha, 0.0F, 0.0F};
  colour.m_count = 2;
  return colour;
}

}  // namespace platform
