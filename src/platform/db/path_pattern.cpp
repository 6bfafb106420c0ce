/*
 * Compiles a path pattern into a list of segments and tests split paths against it position by
 * position. Compile yields either a complete pattern or an empty one marked invalid, which Agrees,
 * the test under the other matchers, turns down. Captures are written only once a match is
 * certain, so a failed match leaves the caller's map as it was.
 */
#include "platform/db/path_pattern.h"

#include <algorithm>
#include <set>

#include "platform/db/database.h"

namespace kv::db {

PathPattern PathPattern::Compile(std::string_view pattern, std::string* error) {
  PathPattern out;
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    out.segs_.clear();
    out.valid_ = false;
    return out;
  };
  std::vector<std::string> parts;
  std::string split_error;
  if (!SplitPath(pattern, parts, &split_error)) return fail(split_error);
  std::set<std::string> names;
  for (auto& part : parts) {
    Seg seg;
    // SplitPath drops empty segments, so front() and back() have a character to read; one
    // character cannot be both braces, so size() - 2 does not underflow.
    if (part.front() == '{' && part.back() == '}') {
      seg.capture = true;
      seg.text = part.substr(1, part.size() - 2);
      if (seg.text.empty()) {
        return fail("capture without a name in pattern \"" + std::string(pattern) + "\"");
      }
      if (seg.text.find_first_of("{}") != std::string::npos) {
        return fail("capture name \"" + seg.text + "\" holds a brace in pattern \"" + std::string(pattern) + "\"");
      }
      if (!names.insert(seg.text).second) {
        return fail("capture name \"" + seg.text + "\" used twice in pattern \"" + std::string(pattern) + "\"");
      }
    } else {
      seg.text = std::move(part);
    }
    out.segs_.push_back(std::move(seg));
  }
  return out;
}

bool PathPattern::Agrees(const std::vector<std::string>& path) const {
  if (!valid_) return false;
  size_t common = std::min(segs_.size(), path.size());
  // Pattern a/{x}/c agrees with a, a/7 and a/7/c/d, but not with b.
  for (size_t i = 0; i < common; ++i) {
    if (!segs_[i].capture && segs_[i].text != path[i]) return false;
  }
  return true;
}

void PathPattern::Capture(const std::vector<std::string>& path, Captures* captures) const {
  if (!captures) return;
  // Indexes path by pattern position, so callers first make sure it has at least Depth() segments.
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (segs_[i].capture) (*captures)[segs_[i].text] = path[i];
  }
}

bool PathPattern::Matches(const std::vector<std::string>& path, Captures* captures) const {
  if (path.size() != segs_.size() || !Agrees(path)) return false;
  Capture(path, captures);
  return true;
}

bool PathPattern::MatchesAtOrBelow(const std::vector<std::string>& path, Captures* captures) const {
  if (path.size() < segs_.size() || !Agrees(path)) return false;
  Capture(path, captures);
  return true;
}

bool PathPattern::Matches(std::string_view path, Captures* captures) const {
  std::vector<std::string> segs;
  if (!SplitPath(path, segs)) return false;
  return Matches(segs, captures);
}

}  // namespace kv::db
