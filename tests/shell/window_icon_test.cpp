// The mascot face drawn in code: the window's opaque 16 by 16 icon, and the same face on a clear ground.
#include "shell/window_icon.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sorvin::shell {
namespace {

Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return Rgba{image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

bool near(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

TEST(WindowIcon, AnOpaqueDarkFaceWithTwoWhiteEyesOnLightBlue) {
  const RgbaImage icon = render_window_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 16u * 16u * 4u);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(pixel(icon, x, y).a, 255) << x << "," << y;
      // The face is symmetric about the upright middle.
      EXPECT_TRUE(near(pixel(icon, x, y), pixel(icon, 15 - x, y), 1)) << x << "," << y;
    }
  }
  for (auto [x, y] : {std::pair{0u, 0u}, {15u, 0u}, {0u, 15u}, {15u, 15u}}) {
    EXPECT_EQ(pixel(icon, x, y), kIconGround);
  }
  EXPECT_EQ(pixel(icon, 8, 11), kIconFace);  // below the eyes
  EXPECT_EQ(pixel(icon, 8, 3), kIconFace);   // the top of the head
  EXPECT_TRUE(near(pixel(icon, 5, 6), kIconEyes, 40));
  EXPECT_TRUE(near(pixel(icon, 10, 6), kIconEyes, 40));
}

TEST(WindowIcon, OnAClearGroundTheEdgesStayTheFacesColour) {
  const RgbaImage face = render_mascot_face(32, Rgba{0, 0, 0, 0});
  ASSERT_EQ(face.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(pixel(face, 0, 0).a, 0);
  EXPECT_EQ(pixel(face, 16, 24), kIconFace);
  // A pixel the face's rim only partly covers: partly clear, and not darkened by the clear ground.
  bool found_edge = false;
  for (std::uint32_t x = 0; x < 16 && !found_edge; ++x) {
    const Rgba p = pixel(face, x, 16);
    if (p.a > 0 && p.a < 255) {
      found_edge = true;
      EXPECT_EQ(Rgba(p.r, p.g, p.b, 255), kIconFace);
    }
  }
  EXPECT_TRUE(found_edge);
}

}  // namespace
}  // namespace sorvin::shell
