#pragma once
// Screen capture: draws what the current scene shows into an RGB picture and encodes it
// as PNG (the "shared img.png" of a match result, pictures for checks in tests).
//
// Drawing model: the canvas origin is the bottom-left corner of the screen, y up, one unit
// one pixel, as the scenes are laid out
// (Engine::screen_width/screen_height). Every active node with an enabled ImageView or TextureView is a
// rectangle of its world position and size (times its scale) in its colour, alpha blended,
// parents before children, children in order. An ImageView's fill amount fills from the left.
// Label and sprite contents are not drawn. The background is black.
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class Engine;

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row by row from the top, 3 bytes a pixel
  // {r, g, b} of a pixel; {0, 0, 0} outside the picture.
  std::vector<uint8_t> Pixel(int x, int y) const;
};

// Captures the screen; scale shrinks the picture (0.25: a quarter of the width and height).
RgbImage CaptureScreen(Engine& engine, float scale = 1.0f);

// PNG bytes of the picture; empty on failure (an empty picture fails).
std::vector<uint8_t> EncodePng(const RgbImage& image);
// Writes the picture as PNG; false, with a reason in error, on failure.
bool WritePng(const RgbImage& image, const std::string& path, std::string* error = nullptr);
// Reads an 8-bit RGB or RGBA PNG (alpha dropped); false, with a reason, on failure.
bool ReadPng(const std::string& path, RgbImage& out, std::string* error = nullptr);

}  // namespace kv
