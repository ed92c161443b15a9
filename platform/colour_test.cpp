/*
 * Builds colours through both factories and compares their component count, order and equality.
 */
#include "platform/colour.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::Colour;

std::vector<float> componentsOf(const Colour& colour) {
  // The count bounds the copy, so a grey colour gives two values without the two zeros stored
  // behind them.
  return {colour.components(), colour.components() + colour.numberOfComponents()};
}

TEST(Colour, RgbaHasFourComponentsInOrder) {
  const Colour colour = Colour::rgba(0.25F, 0.5F, 0.75F, 1.0F);
  EXPECT_EQ(colour.numberOfComponents(), 4U);
  EXPECT_EQ(componentsOf(colour), (std::vector<float>{0.25F, 0.5F, 0.75F, 1.0F}));
}

TEST(Colour, GreyHasTwoComponents) {
  const Colour colour = Colour::grey(0.5F, 0.25F);
  EXPECT_EQ(colour.numberOfComponents(), 2U);
  EXPECT_EQ(componentsOf(colour), (std::vector<float>{0.5F, 0.25F}));
}

TEST(Colour, Equality) {
  EXPECT_EQ(Colour::rgba(1, 0, 0, 1), Colour::rgba(1, 0, 0, 1));
  EXPECT_NE(Colour::rgba(1, 0, 0, 1), Colour::rgba(1, 0, 0, 0.5F));
  EXPECT_EQ(Colour::grey(0.5F, 1), Colour::grey(0.5F, 1));
  // A grey and an RGBA colour of the same look are different colours, as on the platform.
  EXPECT_NE(Colour::grey(1, 1), Colour::rgba(1, 1, 0, 0));
  // The pair above stores the same array, 1, 1, 0, 0, and differs only in its count; here the
  // arrays differ too.
  EXPECT_NE(Colour::grey(1, 1), Colour::rgba(1, 1, 1, 1));
}

}  // namespace
