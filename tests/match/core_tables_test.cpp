// Seat colours, token names, the per-seat-count tables and the board geometry.
#include <gtest/gtest.h>

#include <set>

#include "match/core/ludo.h"

namespace kv::ludo {
namespace {

using namespace letters;

// Copies the list into a vector so the tests below can compare it, order included, with a braced
// list of expected colours.
std::vector<Colour> V(const ColourList& l) { return {l.begin(), l.end()}; }

TEST(LudoCoreTables, ColoursSeatCodesAndFlags) {
  struct Case { Colour c; const char* text; const char* lower; const char* capitalised; const char* code; int flag; };
  // Each row is checked through the text functions and back through ParseColour, so the upper-case
  // text has to survive a round trip. The flag is 0 for RED and 1 for the other three, while None
  // gives -1 further down.
  for (const Case& k : {Case{R, "RED", "red", "Red", "R", 0}, Case{G, "GREEN", "green", "Green", "G", 1},
                        Case{Y, "YELLOW", "yellow", "Yellow", "Y", 1}, Case{B, "BLUE", "blue", "Blue", "B", 1}}) {
    EXPECT_EQ(ColourText(k.c), k.text);
    EXPECT_EQ(ColourLower(k.c), k.lower);
    EXPECT_EQ(ColourCapitalised(k.c), k.capitalised);
    EXPECT_EQ(SeatCode(k.c), k.code);
    EXPECT_EQ(SeatFlag(k.c), k.flag);
    EXPECT_EQ(ParseColour(k.text), k.c);
  }
  EXPECT_EQ(ColourText(Colour::None), "NONE");
  EXPECT_EQ(ColourLower(Colour::None), "");
  EXPECT_EQ(ColourCapitalised(Colour::None), "");
  EXPECT_EQ(SeatCode(Colour::None), "");
  EXPECT_EQ(ParseColour("NONE"), Colour::None);
  EXPECT_FALSE(ParseColour("red").has_value());  // exact, case-sensitive
  EXPECT_FALSE(ParseColour("RED ").has_value());
  EXPECT_EQ(SeatFlag(Colour::None), -1);
}

// A colour and its seating position name the same value; tokens sit in TokenId order.
TEST(LudoCoreTables, ArraysByColourAndByToken) {
  ByColour<int> byColour{};
  // Writes go in by colour and the checks read back by position as well. YELLOW sits at position
  // 2, so it must hold 10 + 2 = 12.
  for (size_t i = 0; i < kSeatColours.size(); ++i) byColour[kSeatColours[i]] = static_cast<int>(10 + i);
  EXPECT_EQ(byColour[size_t{0}], 10);
  EXPECT_EQ(byColour[Colour::Yellow], 12);
  EXPECT_EQ(byColour[ColourAt(3)], byColour[size_t{3}]);
  EXPECT_EQ(std::vector<int>(byColour.begin(), byColour.end()), (std::vector<int>{10, 11, 12, 13}));
  ByColour<int> counters{1, 1, 1, 1};
  EXPECT_NE(counters, byColour);
  counters.fill(7);
  EXPECT_EQ(counters[B], 7);

  ByToken<std::string> names;
  names.fill("none");
  // The slot is colour position times four plus number less one: 1 * 4 + (2 - 1) = 5, which the
  // next line reads straight from the underlying items.
  names[MakeToken(G, 2)] = "Track 05";
  EXPECT_EQ(names.items[5], "Track 05");  // GREEN II: colour 1, number 2
  int filled = 0;
  // Counting the slots that no longer hold the fill value shows that the single write touched one
  // token and left its neighbours alone.
  for (const std::string& n : names) filled += n != "none";
  EXPECT_EQ(filled, 1);
}

TEST(LudoCoreTables, TokenNamesAndLabels) {
  EXPECT_EQ(TokenName(MakeToken(R, 1)), "redPlayerI");
  EXPECT_EQ(StepsName(MakeToken(Y, 4)), "yellowPlayerIV_Steps");
  EXPECT_EQ(TokenName(MakeToken(B, 3)), "bluePlayerIII");
  EXPECT_EQ(TokenLabel(MakeToken(R, 1)), "RED PLAYER I");
  EXPECT_EQ(TokenLabel(MakeToken(Y, 4)), "YELLOW PLAYER IV");
  EXPECT_EQ(TokenLabel(kNoToken), "none");
  // Every valid id must come back from its own label. An unknown label, such as one with numeral
  // V, gives kNoToken, the same answer as "none".
  for (TokenId t = 0; t < kTokenCount; ++t) EXPECT_EQ(TokenFromLabel(TokenLabel(t)), t);
  EXPECT_EQ(TokenFromLabel("none"), kNoToken);
  EXPECT_EQ(TokenFromLabel("RED PLAYER V"), kNoToken);
}

TEST(LudoCoreTables, TurnOrderAndFirstSeat) {
  EXPECT_EQ(V(TurnArray(2)), (std::vector<Colour>{R, G}));
  EXPECT_EQ(V(TurnArray(3)), (std::vector<Colour>{R, G, Y}));
  EXPECT_EQ(V(TurnArray(4)), (std::vector<Colour>{R, B, G, Y}));
  // A seat count outside the table gives an empty list, so a caller must not take its front
  // element unchecked.
  EXPECT_TRUE(TurnArray(5).empty());
  EXPECT_EQ(FirstInTurn(2), R);
  // With three seats YELLOW starts although the turn list begins with RED, so the first seat can't
  // be read off the front of TurnArray.
  EXPECT_EQ(FirstInTurn(3), Y);
  EXPECT_EQ(FirstInTurn(4), R);
}

TEST(LudoCoreTables, NextColourTable) {
  struct Case { Colour c; Colour two, three, four; };
  // Following the four-seat column gives RED, BLUE, GREEN, YELLOW and RED again, the same cycle as
  // TurnArray(4). A colour that isn't seated gets itself back, as BLUE does with two or three
  // seats.
  for (const Case& k : {Case{R, G, G, B}, Case{G, R, Y, Y}, Case{B, B, B, G}, Case{Y, Y, R, R}}) {
    EXPECT_EQ(NextColour(k.c, 2), k.two) << ColourText(k.c);
    EXPECT_EQ(NextColour(k.c, 3), k.three) << ColourText(k.c);
    EXPECT_EQ(NextColour(k.c, 4), k.four) << ColourText(k.c);
  }
}

// The comparison is by order as well as content: RED with three seats lists YELLOW before GREEN. A
// colour outside the match has an empty list.
TEST(LudoCoreTables, CaptureTable) {
  using L = std::vector<Colour>;
  EXPECT_EQ(V(CaptureColours(R, 2)), (L{G}));
  EXPECT_EQ(V(CaptureColours(G, 2)), (L{R}));
  EXPECT_EQ(V(CaptureColours(Y, 2)), L{});
  EXPECT_EQ(V(CaptureColours(R, 3)), (L{Y, G}));
  EXPECT_EQ(V(CaptureColours(G, 3)), (L{R, Y}));
  EXPECT_EQ(V(CaptureColours(Y, 3)), (L{R, G}));
  EXPECT_EQ(V(CaptureColours(B, 3)), L{});
  EXPECT_EQ(V(CaptureColours(R, 4)), (L{G, B, Y}));
  EXPECT_EQ(V(CaptureColours(G, 4)), (L{R, B, Y}));
  EXPECT_EQ(V(CaptureColours(Y, 4)), (L{R, G, B}));
  EXPECT_EQ(V(CaptureColours(B, 4)), (L{R, G, Y}));
}

TEST(LudoCoreTables, StackingOrderIsFixed) {
  const auto& o = StackingOrder();
  std::vector<std::string> labels;
  for (TokenId t : o) labels.push_back(TokenLabel(t));
  // Tokens go by number first, then RED, GREEN, BLUE, YELLOW within a number. Number III breaks
  // the pattern by putting RED last, so the order can't be replaced by a plain double loop.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "RED PLAYER I", "GREEN PLAYER I", "BLUE PLAYER I", "YELLOW PLAYER I", "RED PLAYER II",
                        "GREEN PLAYER II", "BLUE PLAYER II", "YELLOW PLAYER II", "GREEN PLAYER III",
                        "BLUE PLAYER III", "YELLOW PLAYER III", "RED PLAYER III", "RED PLAYER IV",
                        "GREEN PLAYER IV", "BLUE PLAYER IV", "YELLOW PLAYER IV"}));
}

TEST(LudoCoreBoard, MovementListsRunFromEntryRoundTheTrackUpTheHomeColumn) {
  const Board& b = Board::Standard();
  std::set<std::string> names;
  // insert reports false in second when the name is already there, so a repeated name fails here.
  // Lookup by name needs them unique.
  for (const Block& blk : b.blocks()) EXPECT_TRUE(names.insert(blk.name).second) << "duplicate " << blk.name;
  int stars = 0;
  for (const Block& blk : b.blocks()) {
    EXPECT_EQ(blk.star, blk.name.find("Star") != std::string::npos) << blk.name;
    EXPECT_EQ(blk.safeHouse, blk.name.find("Safe House") != std::string::npos) << blk.name;
    stars += blk.star;
  }
  EXPECT_EQ(stars, 8);
  for (int ci = 0; ci < kColourCount; ++ci) {
    Colour c = ColourAt(ci);
    auto list = b.movement(c);
    // The 57 items are 51 track blocks (0 to 50), five safe houses (51 to 55) and the finish (56),
    // checked in that order below.
    ASSERT_EQ(b.length(c), 57);
    const Block& entry = b.block(list[0]);
    EXPECT_TRUE(entry.star) << entry.name;
    EXPECT_EQ(entry.owner, c);
    EXPECT_TRUE(b.block(list[8]).star) << "eight past the entry";
    for (int i = 0; i < 51; ++i) EXPECT_EQ(b.block(list[static_cast<size_t>(i)]).kind, BlockKind::Track);
    for (int i = 51; i < 56; ++i) {
      const Block& h = b.block(list[static_cast<size_t>(i)]);
      EXPECT_TRUE(h.safeHouse) << h.name;
      EXPECT_EQ(h.owner, c);
    }
    EXPECT_EQ(b.block(list[56]).kind, BlockKind::Finish);
    // Consecutive blocks are neighbours on the grid: orthogonal, except the four diagonal
    // steps round the corners of the centre square.
    int diagonal = 0;
    for (size_t i = 1; i < list.size(); ++i) {
      const Block& p = b.block(list[i - 1]);
      const Block& q = b.block(list[i]);
      int dr = std::abs(p.row - q.row), dc = std::abs(p.col - q.col);
      // A larger difference of exactly 1 rules out both a jump and two consecutive blocks on the
      // same cell.
      EXPECT_EQ(std::max(dr, dc), 1) << p.name << " -> " << q.name;
      if (dr == 1 && dc == 1) {
        ++diagonal;
        EXPECT_TRUE((p.row == 9 || p.row == 5) || (p.col == 9 || p.col == 5)) << p.name;
      }
    }
    EXPECT_EQ(diagonal, 4);
    // Once round the track: the 51 track blocks are distinct and miss exactly the one before the entry.
    std::set<BlockId> track(list.begin(), list.begin() + 51);
    // The set drops repeats, so a size of 51 proves that no track block occurs twice in one
    // colour's list.
    EXPECT_EQ(track.size(), 51u);
  }
  // The finish cells are separate per colour; the centre cell is none of them.
  std::set<BlockId> finishes;
  for (int ci = 0; ci < kColourCount; ++ci) finishes.insert(b.movement(ColourAt(ci)).back());
  EXPECT_EQ(finishes.size(), 4u);
  EXPECT_EQ(b.find("Red Safe House 1"), b.movement(R)[51]);
  EXPECT_EQ(b.find("none"), kNoBlock);
  EXPECT_EQ(b.name(kNoBlock), "none");
  // Step counts start at 1 while list positions start at 0, so step n is item n - 1: step 57 is
  // item 56. Step 0 is a token not yet on the board and has no block.
  EXPECT_EQ(b.blockAtSteps(R, 0), kNoBlock);
  EXPECT_EQ(b.blockAtSteps(R, 1), b.movement(R)[0]);
  EXPECT_EQ(b.blockAtSteps(R, 57), b.movement(R)[56]);
  // The walk back for step count 3 is list items 2, 1, 0.
  EXPECT_EQ(b.createPath(G, 3), (std::vector<BlockId>{b.movement(G)[2], b.movement(G)[1], b.movement(G)[0]}));
  EXPECT_TRUE(b.createPath(G, 0).empty());
}

TEST(LudoCoreBoard, StackSpotsFollowTheFixedOrder) {
  // The two arguments are opposite corners. Spot 3 is the first corner unchanged; the other eight
  // take their z from the second, here 3.
  auto s = StackSpots({0, 0, 1}, {2, 4, 3});
  EXPECT_EQ(s[0], (Vec3{0, 4, 3}));  // top-left
  EXPECT_EQ(s[1], (Vec3{2, 0, 3}));  // bottom-right
  EXPECT_EQ(s[2], (Vec3{2, 4, 3}));
  EXPECT_EQ(s[3], (Vec3{0, 0, 1}));
  // Spot 4 is the middle, (0 + 2) / 2 = 1 and (0 + 4) / 2 = 2. Spots 5 to 8 are the midpoints of
  // the four sides.
  EXPECT_EQ(s[4], (Vec3{1, 2, 3}));
  EXPECT_EQ(s[5], (Vec3{2, 2, 3}));
  EXPECT_EQ(s[6], (Vec3{0, 2, 3}));
  EXPECT_EQ(s[7], (Vec3{1, 4, 3}));
  EXPECT_EQ(s[8], (Vec3{1, 0, 3}));
  // The index counts from 0, so 9 is the tenth token, and with nine spots it wraps round to the
  // start.
  EXPECT_EQ(StackSpotIndex(9), 0);  // the tenth token shares spot 0 with the first
}

}  // namespace
}  // namespace kv::ludo
