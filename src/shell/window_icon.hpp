// The mascot's face as a picture drawn in code: a dark round face with two white eyes on a ground colour.
// The panel window's icon is the 16 by 16 form on a light-blue ground; the tray can draw the same face at its
// own size on a transparent ground.
#pragma once

#include <cstdint>

#include "shell/shell.hpp"

namespace sorvin::shell {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kIconGround{191, 227, 245, 255};  // light blue
inline constexpr Rgba kIconFace{31, 36, 48, 255};       // near black
inline constexpr Rgba kIconEyes{255, 255, 255, 255};
inline constexpr std::uint32_t kWindowIconPixels = 16;

// The face filling a `pixels` by `pixels` square on `ground`, edges smoothed.
RgbaImage render_mascot_face(std::uint32_t pixels, Rgba ground);

// The panel window's icon: 16 by 16, fully opaque.
RgbaImage render_window_icon();

}  // namespace sorvin::shell
