/*
 * Builds the one board that the rules and the screen share, and answers lookups on it. The
 * constructor lays down the track, then each colour's home run, and records for every colour the
 * block ids its tokens pass in order. Step counts are positions in those lists, so lookups by step
 * and the walk back of a captured token need no geometry. Ids are indices into the block vector,
 * which makes the order of construction part of the contract.
 */
#include "match/core/ludo_board.h"

#include <algorithm>
#include <cstdio>

namespace kv::ludo {

namespace {

// The 52 track cells, starting at RED's entry square and going clockwise.
std::array<Cell, Board::kTrackLength> TrackCells() {
  // The order of the calls defines the track index. Each quarter adds 13 cells, which is why
  // entries lie at 0, 13, 26 and 39; moving a cell would shift entries, stars and movement lists
  // together.
  std::array<Cell, Board::kTrackLength> t{};
  int i = 0;
  auto add = [&](int r, int c) { t[static_cast<size_t>(i++)] = Cell{r, c}; };
  for (int r = 13; r >= 9; --r) add(r, 6);   // 0..4   up the bottom arm's left column
  for (int c = 5; c >= 0; --c) add(8, c);    // 5..10  left arm, lower row, leftwards
  add(7, 0);                                 // 11
  add(6, 0);                                 // 12
  for (int c = 1; c <= 5; ++c) add(6, c);    // 13..17 left arm, upper row (BLUE entry 13)
  for (int r = 5; r >= 0; --r) add(r, 6);    // 18..23 top arm, left column, upwards
  add(0, 7);                                 // 24
  add(0, 8);                                 // 25
  for (int r = 1; r <= 5; ++r) add(r, 8);    // 26..30 top arm, right column (GREEN entry 26)
  for (int c = 9; c <= 14; ++c) add(6, c);   // 31..36 right arm, upper row
  add(7, 14);                                // 37
  add(8, 14);                                // 38
  for (int c = 13; c >= 9; --c) add(8, c);   // 39..43 right arm, lower row (YELLOW entry 39)
  for (int r = 9; r <= 14; ++r) add(r, 8);   // 44..49 bottom arm, right column
  add(14, 7);                                // 50
  add(14, 6);                                // 51
  return t;
}

// Home column cells (towards the centre) and the finish cell of each colour.
std::array<Cell, 6> HomeRun(Colour c) {
  // k = 0 to 4 are the home column and k = 5 the finish, so RED runs from (13, 7) to (8, 7). The
  // default case is YELLOW. No run reaches the middle cell (7, 7).
  std::array<Cell, 6> h{};
  for (int k = 0; k < 6; ++k) {
    switch (c) {
      case Colour::Red: h[static_cast<size_t>(k)] = {13 - k, 7}; break;
      case Colour::Blue: h[static_cast<size_t>(k)] = {7, 1 + k}; break;
      case Colour::Green: h[static_cast<size_t>(k)] = {1 + k, 7}; break;
      default: h[static_cast<size_t>(k)] = {7, 13 - k}; break;
    }
  }
  return h;
}

}  // namespace

Cell Board::YardOrigin(Colour c) {
  switch (c) {
    case Colour::Red: return {9, 0};
    case Colour::Blue: return {0, 0};
    case Colour::Green: return {0, 9};
    default: return {9, 9};
  }
}

int Board::EntryTrackIndex(Colour c) {
  switch (c) {
    case Colour::Red: return 0;
    case Colour::Blue: return 13;
    case Colour::Green: return 26;
    case Colour::Yellow: return 39;
    default: return -1;
  }
}

Board::Board() {
  auto track = TrackCells();
  // Track blocks go in first so that a track block's id equals its track index; the movement lists
  // below rely on this.
  for (int i = 0; i < kTrackLength; ++i) {
    Block b;
    b.row = track[static_cast<size_t>(i)].row;
    b.col = track[static_cast<size_t>(i)].col;
    b.kind = BlockKind::Track;
    char num[8];
    std::snprintf(num, sizeof num, "%02d", i);
    b.name = std::string("Track ") + num;
    for (Colour c : kSeatColours) {
      int e = EntryTrackIndex(c);
      if (i == e) {
        b.owner = c;
        b.star = true;
        b.name += " ";
        b.name += ColourCapitalised(c);
        b.name += " Entry Star";
      } else if (i == (e + 8) % kTrackLength) {
        // The remainder keeps the index on the track. The four squares come out as 8, 21, 34 and
        // 47.
        b.star = true;
        b.name += " Star";
      }
    }
    blocks_.push_back(std::move(b));
  }
  for (Colour c : kSeatColours) {
    auto run = HomeRun(c);
    std::vector<BlockId>& list = movement_[c];
    int e = EntryTrackIndex(c);
    // Takes 51 of the 52 cells, leaving out the one just before the colour's entry. RED uses 0 to
    // 50 and turns at (14, 7), next to its home column; YELLOW uses 39 to 51, then 0 to 37.
    for (int k = 0; k < kTrackLength - 1; ++k) list.push_back(static_cast<BlockId>((e + k) % kTrackLength));
    for (int k = 0; k < 6; ++k) {
      Block b;
      b.row = run[static_cast<size_t>(k)].row;
      b.col = run[static_cast<size_t>(k)].col;
      b.owner = c;
      b.name = std::string(ColourCapitalised(c));
      if (k < kHomeColumnLength) {
        b.kind = BlockKind::SafeHouse;
        b.safeHouse = true;
        b.name += " Safe House " + std::to_string(k + 1);
      } else {
        b.kind = BlockKind::Finish;
        b.name += " Finish";
      }
      // The id is read before the push, when the vector's size is the index the new block will
      // get. RED's run takes ids 52 to 57.
      list.push_back(static_cast<BlockId>(blocks_.size()));
      blocks_.push_back(std::move(b));
    }
  }
}

const Board& Board::Standard() {
  static const Board board;  // immutable after construction
  return board;
}

BlockId Board::find(std::string_view name) const {
  for (size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].name == name) return static_cast<BlockId>(i);
  return kNoBlock;
}

// The returned view points into the board's own string, so it must not outlive the board.
std::string_view Board::name(BlockId id) const {
  if (id < 0 || id >= blockCount()) return "none";
  return blocks_[static_cast<size_t>(id)].name;
}

// Steps count from 1. For RED, step 1 is track 0, step 51 track 50, step 52 the first home cell
// and step 57 the finish. BLUE at step 40 stands on (13 + 39) % 52 = track 0.
BlockId Board::blockAtSteps(Colour c, int steps) const {
  if (!IsSeatColour(c)) return kNoBlock;
  const auto& list = movement_[c];
  if (steps < 1 || steps > static_cast<int>(list.size())) return kNoBlock;
  return list[static_cast<size_t>(steps - 1)];
}

std::vector<BlockId> Board::createPath(Colour c, int steps) const {
  std::vector<BlockId> path;
  if (!IsSeatColour(c)) return path;
  const auto& list = movement_[c];
  // The walk begins with the block the token stands on and ends at its entry: RED with 3 steps
  // gives tracks 2, 1, 0. Counts beyond the list are cut to its length.
  for (int i = std::min(steps, static_cast<int>(list.size())) - 1; i >= 0; --i) path.push_back(list[static_cast<size_t>(i)]);
  return path;
}

Cell Board::baseCell(TokenId t) const {
  if (!IsToken(t)) return {};
  Cell o = YardOrigin(TokenColour(t));
  int k = TokenNumber(t) - 1;
  // Tokens form a 2 x 2 pattern, numbered along the upper row first. RED's second token has k = 1,
  // giving (9 + 1, 0 + 4) = (10, 4).
  return {o.row + (k / 2 == 0 ? 1 : 4), o.col + (k % 2 == 0 ? 1 : 4)};
}

// Spot 3 is the only one at the minimum z. For bounds (0, 0, 0) to (2, 2, 1), spot 4 is (1, 1, 1)
// while spot 3 is (0, 0, 0).
std::array<Vec3, 9> StackSpots(Vec3 mn, Vec3 mx) {
  float cx = (mn.x + mx.x) / 2, cy = (mn.y + mx.y) / 2;
  return {Vec3{mn.x, mx.y, mx.z}, Vec3{mx.x, mn.y, mx.z}, Vec3{mx.x, mx.y, mx.z},
          Vec3{mn.x, mn.y, mn.z}, Vec3{cx, cy, mx.z},     Vec3{mx.x, cy, mx.z},
          Vec3{mn.x, cy, mx.z},   Vec3{cx, mx.y, mx.z},   Vec3{cx, mn.y, mx.z}};
}

}  // namespace kv::ludo
