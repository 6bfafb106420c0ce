// The one path splitter, and the {name} path-pattern matcher built on it that the write
// triggers and the access rules share.
#include <gtest/gtest.h>

#include "platform/db/database.h"
#include "platform/db/path_pattern.h"

namespace kv::db {
namespace {

using Captures = PathPattern::Captures;

TEST(DbSplitPath, SplitsDropsEmptySegmentsAndChecksOnlyWhenAsked) {
  struct Case {
    const char* path;
    std::vector<std::string> segs;
    bool valid;  // kValidate accepts it
  };
  // Validation allows a dot only in a leading .info segment and refuses brackets. Slashes at the
  // ends or in a row add nothing, so //a///b/ gives just a and b.
  const std::vector<Case> cases = {
      {"", {}, true},
      {"/", {}, true},
      {"a/b", {"a", "b"}, true},
      {"//a///b/", {"a", "b"}, true},
      {".info/connected", {".info", "connected"}, true},
      {"a/.info", {"a", ".info"}, false},
      {"a/b.c", {"a", "b.c"}, false},
      {"a/[0]", {"a", "[0]"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The old entry shows that SplitPath replaces the contents of the output instead of adding to
    // them, also when it refuses the path.
    std::vector<std::string> segs = {"left over"};
    std::string error;
    // On refusal the segments are emptied and the error is filled. For a/b.c that means false, no
    // segments and a reason.
    EXPECT_EQ(SplitPath(c.path, segs, &error), c.valid);
    EXPECT_EQ(segs, c.valid ? c.segs : std::vector<std::string>{});
    EXPECT_EQ(error.empty(), c.valid) << error;
    segs = {"left over"};
    // Without validation the same splitting is done but keys are not checked, so a/b.c gives a and
    // b.c.
    EXPECT_TRUE(SplitPath(c.path, segs, nullptr, PathCheck::kSegmentsOnly));
    EXPECT_EQ(segs, c.segs);
  }
  std::string deep;
  // The limit is 32 segments and the trailing slash adds none, so this path is one too deep. Only
  // the validating mode applies the limit.
  for (int i = 0; i < 33; ++i) deep += "d/";
  std::vector<std::string> segs;
  EXPECT_FALSE(SplitPath(deep, segs));
  EXPECT_TRUE(SplitPath(deep, segs, nullptr, PathCheck::kSegmentsOnly));
  EXPECT_EQ(segs.size(), 33u);
}

// An exact match is also a match at or below. The reverse does not hold for a path longer than the
// pattern, which is why the two results are listed apart.
struct MatchCase {
  const char* what;
  const char* pattern;
  const char* path;
  bool exact;        // Matches: the path is a location the pattern names
  bool at_or_below;  // MatchesAtOrBelow: that location or below it
  Captures captures;  // when at_or_below
};

TEST(DbPathPattern, MatchesLiteralsAndCapturesByDepth) {
  // Matching goes segment by segment after splitting. The path cash_users//gm_rq becomes two
  // segments, so gm_rq would fall to the capture and nothing is left for the third pattern
  // segment: a miss, not an empty uid. In a//b//c the gaps close up and x takes b.
  const std::vector<MatchCase> cases = {
      {"literals only", "conf/turnT", "conf/turnT", true, true, {}},
      {"a literal differs", "conf/turnT", "conf/waitT", false, false, {}},
      {"captures take the keys", "cash_users/{uid}/gm_rq/{rid}", "cash_users/u1/gm_rq/r9", true, true,
       {{"uid", "u1"}, {"rid", "r9"}}},
      {"a literal after a capture differs", "cash_users/{uid}/gm_rq/{rid}", "cash_users/u1/w_rq/r9", false, false, {}},
      {"too short", "cash_users/{uid}/gm_rq/{rid}", "cash_users/u1/gm_rq", false, false, {}},
      {"too long: only at or below", "cash_users/{uid}/gm_rq/{rid}", "cash_users/u1/gm_rq/r9/a", false, true,
       {{"uid", "u1"}, {"rid", "r9"}}},
      {"a capture alone", "{root}", "attempt", true, true, {{"root", "attempt"}}},
      {"a capture alone, deeper path", "{root}", "attempt/k/v", false, true, {{"root", "attempt"}}},
      {"the root path against a capture", "{root}", "", false, false, {}},
      {"the empty pattern names the root", "", "", true, true, {}},
      {"the empty pattern is above everything", "", "a/b", false, true, {}},
      {"the first segment may be .info", ".info/{what}", ".info/connected", true, true, {{"what", "connected"}}},
      // Empty segments are dropped, so they are never captured.
      {"leading and trailing slashes", "cash_users/{uid}", "/cash_users/u1/", true, true, {{"uid", "u1"}}},
      {"a doubled slash in the path", "cash_users/{uid}/gm_rq", "cash_users//gm_rq", false, false, {}},
      {"a doubled slash closes up", "a/{x}/c", "a//b//c", true, true, {{"x", "b"}}},
      {"a doubled slash in the pattern", "a//{x}", "a/b", true, true, {{"x", "b"}}},
      {"a path SplitPath refuses", "a/{x}", "a/b.c", false, false, {}},
      {"braces inside a literal are literal", "a{b}/c", "a{b}/c", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    PathPattern p = PathPattern::Compile(c.pattern, &error);
    ASSERT_TRUE(p.Valid()) << error;
    Captures exact_captures;
    // The string form splits and validates the path itself, so a path such as a/b.c is simply a
    // miss.
    EXPECT_EQ(p.Matches(std::string_view(c.path), &exact_captures), c.exact);
    std::vector<std::string> segs;
    // The segment form relies on the caller's split. A refused path leaves segs empty, which looks
    // just like the root path, so the result of the split has to be checked before matching.
    bool splits = SplitPath(c.path, segs);
    Captures below_captures;
    EXPECT_EQ(splits && p.MatchesAtOrBelow(segs, &below_captures), c.at_or_below);
    EXPECT_EQ(below_captures, c.at_or_below ? c.captures : Captures{});
    // A miss leaves the captures empty. For the path that is one segment too long, the exact match
    // captures nothing while the match at or below captures uid and rid.
    EXPECT_EQ(exact_captures, c.exact ? c.captures : Captures{});
  }
}

TEST(DbPathPattern, AgreesOnTheCommonLeadingSegments) {
  // Agrees compares only as many segments as both sides have. An empty path therefore agrees,
  // rooms/r1/dm fails at the third segment where game_play is required, and segments beyond the
  // pattern's five are not compared.
  PathPattern p = PathPattern::Compile("rooms/{room}/game_play/lv/{k}");
  struct Case {
    std::vector<std::string> path;
    bool agrees;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"rooms"}, true},
      {{"rooms", "r1", "game_play"}, true},
      {{"rooms", "r1", "dm"}, false},
      {{"rooms", "r1", "game_play", "lv", "a", "deeper"}, true},
      {{"halls"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Agrees(c.path), c.agrees) << ::testing::PrintToString(c.path);
  }
}

TEST(DbPathPattern, DescribesItsSegments) {
  // The outer slashes do not count towards the depth, and a capture's segment is its name without
  // the braces.
  PathPattern p = PathPattern::Compile("/cash_users/{uid}/gm_rq/");
  ASSERT_EQ(p.Depth(), 3u);
  EXPECT_FALSE(p.IsCapture(0));
  EXPECT_EQ(p.Segment(0), "cash_users");
  EXPECT_TRUE(p.IsCapture(1));
  EXPECT_EQ(p.Segment(1), "uid");
  EXPECT_EQ(p.Segment(2), "gm_rq");
}

TEST(DbPathPattern, MatchKeepsOtherCapturesAndLeavesThemOnAMiss) {
  PathPattern p = PathPattern::Compile("a/{x}");
  // Matching adds to the map it is given, so a caller can gather captures from several patterns. A
  // miss must leave the map as it was.
  Captures captures{{"y", "kept"}};
  EXPECT_FALSE(p.Matches(std::vector<std::string>{"b", "1"}, &captures));
  EXPECT_EQ(captures, (Captures{{"y", "kept"}}));
  EXPECT_TRUE(p.Matches(std::vector<std::string>{"a", "1"}, &captures));
  EXPECT_EQ(captures, (Captures{{"x", "1"}, {"y", "kept"}}));
}

TEST(DbPathPattern, InvalidPatternsSayWhyAndMatchNothing) {
  struct Case {
    const char* pattern;
    const char* reason;  // part of the error
  };
  // Braces that enclose a whole segment make a capture, whose name must be a valid key and unique
  // in the pattern. A brace inside that name is an error, although braces in the middle of a
  // literal are accepted.
  const std::vector<Case> cases = {
      {"a/{}", "without a name"},
      {"a/{{x}}", "brace"},
      {"a/{x}/b/{x}", "used twice"},
      {"a/b.c", "invalid key"},
      {"a/{x.y}", "invalid key"},
      {"a/#", "invalid key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string error;
    PathPattern p = PathPattern::Compile(c.pattern, &error);
    EXPECT_FALSE(p.Valid());
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A depth of zero is also what the empty pattern has, but that one matches the root and
    // everything below it. An invalid pattern must match nothing, not even the root, or a mistyped
    // rule would apply everywhere.
    EXPECT_EQ(p.Depth(), 0u);
    EXPECT_FALSE(p.Matches(std::string_view("")));
    EXPECT_FALSE(p.Matches(std::string_view("a/b")));
    EXPECT_FALSE(p.MatchesAtOrBelow(std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(p.Agrees({}));
  }
  std::string deep;
  // The names c0 to c32 all differ, so the pattern fails for its 33 segments and not for a
  // repeated name.
  for (int i = 0; i < 33; ++i) deep += "{c" + std::to_string(i) + "}/";
  std::string error;
  EXPECT_FALSE(PathPattern::Compile(deep, &error).Valid());
  EXPECT_NE(error.find("deeper than 32"), std::string::npos) << error;
}

}  // namespace
}  // namespace kv::db
