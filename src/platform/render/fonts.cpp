#include "platform/render/fonts.h"

#include <imgui.h>

#include <fstream>

namespace kv::render {

namespace {
// Latin, Latin-1, general punctuation, the rupee sign, arrows, geometric shapes and the
// check mark: what labels, captions and the widgets' glyphs use.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2044, 0x20B9, 0x20B9, 0x2190, 0x2199,
                               0x25A0, 0x25FF, 0x2713, 0x2714, 0};
constexpr float kBaked[] = {18, 36, 72};
}  // namespace

bool FontSet::Load(ImFontAtlas& atlas, const std::string& path, std::string* error) {
  faces_.clear();
  has_rupee_ = false;
  if (!std::ifstream(path).good()) {
    if (error) *error = "cannot read the font " + path;
    ImFontConfig cfg;
    cfg.SizePixels = 13;
    faces_.push_back(atlas.AddFontDefault(&cfg));
    return false;
  }
  for (float px : kBaked) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 2;
    ImFont* f = atlas.AddFontFromFileTTF(path.c_str(), px, &cfg, kRanges);
    if (!f) {
      if (error) *error = "cannot load the font " + path;
      faces_.push_back(atlas.AddFontDefault());
      return false;
    }
    faces_.push_back(f);
  }
  has_rupee_ = true;
  return true;
}

ImFont* FontSet::Pick(float px) const {
  for (ImFont* f : faces_)
    if (f->FontSize >= px * 0.8f) return f;
  return faces_.empty() ? nullptr : faces_.back();
}

}  // namespace kv::render
