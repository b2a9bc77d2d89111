/*
 * Draws the face by asking colour_at for the colour at sixteen points in each pixel and averaging
 * the answers, which smooths the curved edges. render_mascot_face maps pixel positions onto the
 * layout square, so the same shapes serve any size. render_window_icon is that call with fixed
 * size and ground.
 */
#include "shell/window_icon.hpp"

#include <array>
#include <cmath>

namespace sorvin::shell {
namespace {

// Shapes are laid out on a 16-unit square and scaled to the picture; 4 by 4 samples per pixel.
constexpr float kUnits = 16.0f;
// Centres of four equal strips of a pixel, so the samples lie evenly about its middle.
constexpr std::array<float, 4> kSampleOffsets = {0.125f, 0.375f, 0.625f, 0.875f};
constexpr float kFaceRadius = 6.75f;
constexpr float kEyeY = 7.0f;
constexpr std::array<float, 2> kEyeX = {5.9f, 10.1f};
constexpr float kEyeHalfWidth = 1.05f;
constexpr float kEyeHalfHeight = 1.45f;

// The eyes lie inside the face circle, so they must be tested first; tested after it, they would
// never show.
Rgba colour_at(float x, float y, Rgba ground) {
  for (float ex : kEyeX) {
    const float dx = (x - ex) / kEyeHalfWidth;
    const float dy = (y - kEyeY) / kEyeHalfHeight;
    if (dx * dx + dy * dy <= 1.0f) return kIconEyes;
  }
  const float dx = x - kUnits / 2;
  const float dy = y - kUnits / 2;
  if (dx * dx + dy * dy <= kFaceRadius * kFaceRadius) return kIconFace;
  return ground;
}

}  // namespace

RgbaImage render_mascot_face(std::uint32_t pixels, Rgba ground) {
  RgbaImage image;
  image.width = pixels;
  image.height = pixels;
  image.rgba.reserve(std::size_t{pixels} * pixels * 4);
  // At 32 pixels one pixel spans 0.5 units. At 0 the loops never run and the picture is empty.
  const float unit = kUnits / static_cast<float>(pixels);
  for (std::uint32_t row = 0; row < pixels; ++row) {
    for (std::uint32_t column = 0; column < pixels; ++column) {
      // Colours are averaged weighted by their alpha, so a transparent ground does not darken the edges.
      float r = 0;
      float g = 0;
      float b = 0;
      float a = 0;
      for (float oy : kSampleOffsets) {
        for (float ox : kSampleOffsets) {
          const Rgba c = colour_at((static_cast<float>(column) + ox) * unit,
                                   (static_cast<float>(row) + oy) * unit, ground);
          const float weight = static_cast<float>(c.a);
          r += static_cast<float>(c.r) * weight;
          g += static_cast<float>(c.g) * weight;
          b += static_cast<float>(c.b) * weight;
          a += weight;
        }
      }
      // With eight samples on the face and eight on a fully transparent ground, red stays 31 and
      // alpha becomes 128. An alpha sum of zero gives black instead of dividing by zero.
      const auto channel = [a](float sum) {
        return a > 0 ? static_cast<std::uint8_t>(std::lround(sum / a)) : std::uint8_t{0};
      };
      const float samples = static_cast<float>(kSampleOffsets.size() * kSampleOffsets.size());
      image.rgba.insert(image.rgba.end(), {channel(r), channel(g), channel(b),
                                           static_cast<std::uint8_t>(std::lround(a / samples))});
    }
  }
  return image;
}

RgbaImage render_window_icon() {
  return render_mascot_face(kWindowIconPixels, kIconGround);
}

}  // namespace sorvin::shell
