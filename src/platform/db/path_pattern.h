#pragma once
// Path patterns: paths whose segments are literal keys or captures written {name}, each
// capture standing for any one key, e.g. "cash_users/{uid}/gm_rq/{rid}". A pattern is
// compiled once and matched against many paths; the store's write triggers and the
// server's access rules share this one matcher.
//
// Patterns and string paths are split by SplitPath, so empty segments (a leading,
// trailing or doubled "/") are dropped: an empty segment is never captured.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {

class PathPattern {
 public:
  using Captures = std::map<std::string, std::string>;  // capture name -> key

  // The empty pattern: matches the root only.
  PathPattern() = default;

  // An invalid pattern (a segment that is no valid key, a capture with an empty name or
  // braces in its name, a name used twice, more than 32 levels) matches nothing;
  // *error (optional) says why.
  static PathPattern Compile(std::string_view pattern, std::string* error = nullptr);

  bool Valid() const { return valid_; }
  size_t Depth() const { return segs_.size(); }
  bool IsCapture(size_t i) const { return segs_[i].capture; }
  // The literal key, or the capture's name, of segment i.
  const std::string& Segment(size_t i) const { return segs_[i].text; }

  // path and the pattern agree on their common leading segments (path may be shorter
  // or longer than the pattern).
  bool Agrees(const std::vector<std::string>& path) const;
  // path has the pattern's depth and matches it. On a match the captures are stored
  // in *captures (optional; entries of other names are kept).
  bool Matches(const std::vector<std::string>& path, Captures* captures = nullptr) const;
  // path is a location the pattern matches, or below one.
  bool MatchesAtOrBelow(const std::vector<std::string>& path, Captures* captures = nullptr) const;
  // Splits path with SplitPath first; a path SplitPath refuses matches nothing.
  bool Matches(std::string_view path, Captures* captures = nullptr) const;

 private:
  struct Seg {
    std::string text;  // literal key, or capture name
    bool capture = false;
  };
  void Capture(const std::vector<std::string>& path, Captures* captures) const;

  std::vector<Seg> segs_;
  bool valid_ = true;
};

}  // namespace kv::db
