#pragma once

#include <cstdint>
#include <span>

namespace tolvin {

// An image held as constant data: 4 bytes per pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixels of icons/32x32.png: the default window icon.
RgbaImage window_icon();

// The tray's 64 x 64 template image: black, the mark carried by the alpha channel alone.
RgbaImage tray_template_icon();

}  // namespace tolvin
