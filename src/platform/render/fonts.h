#pragma once
// The window client's typeface: DejaVu Sans (it has the rupee sign "₹"), baked at a few
// sizes into the atlas of the current Dear ImGui context; text is drawn with the baked
// size nearest above the size wanted, scaled down.
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace kv::render {

inline constexpr const char* kDefaultFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class FontSet {
 public:
  // Adds the faces to atlas. False, with a reason, when the font file cannot be read; the
  // set then uses the atlas's built-in face (no "₹").
  bool Load(ImFontAtlas& atlas, const std::string& path, std::string* error);
  // The face to draw text of px pixels with.
  ImFont* Pick(float px) const;
  bool has_rupee() const { return has_rupee_; }

 private:
  std::vector<ImFont*> faces_;  // ascending baked sizes
  bool has_rupee_ = false;
};

}  // namespace kv::render
