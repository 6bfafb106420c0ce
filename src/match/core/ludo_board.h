#pragma once
// Geometry of the standard cross-shaped Ludo board on a 15 x 15 grid of cells
// (row 0 at the top, column 0 at the left, as the board is drawn for the RED seat):
//
//   * four yards of 6 x 6 cells in the corners: RED bottom-left, BLUE top-left,
//     GREEN top-right, YELLOW bottom-right (the order the tokens travel, clockwise);
//   * the shared track of 52 cells round the three-cell-wide arms;
//   * a home column of 5 "Safe House" cells up the middle of each arm;
//   * a finish cell per colour in the centre 3 x 3 (each colour has its own, so
//     finished tokens of different colours never share a block).
//
// Each colour's movement list runs from its entry square (index 0) once round the
// shared track (51 track cells), up its home column (5 cells) to its finish cell:
// N = 57 blocks. The eight usual safe squares (the four entry squares and the four
// squares eight steps past each entry) carry "Star" in their names; home-column cells
// carry "Safe House". Block names are unique.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_types.h"

namespace kv::ludo {

// Index of a block in Board::blocks(). kNoBlock is the block name "none": a token
// whose trigger has not entered any block yet.
using BlockId = int16_t;
inline constexpr BlockId kNoBlock = -1;

enum class BlockKind : uint8_t { Track, SafeHouse, Finish };

struct Block {
  std::string name;   // unique; e.g. "Track 08 Star", "Red Safe House 3", "Red Finish"
  int row = 0;        // grid cell, 0..14
  int col = 0;
  BlockKind kind = BlockKind::Track;
  Colour owner = Colour::None;  // entry-square colour for entries; owner of home column/finish; None otherwise
  bool star = false;       // name contains "Star": no capture here
  bool safeHouse = false;  // name contains "Safe House": entering it plays the safe-house sound
};

// One grid cell.
struct Cell {
  int row = 0;
  int col = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Board {
 public:
  static constexpr int kGridSize = 15;
  static constexpr int kTrackLength = 52;
  static constexpr int kHomeColumnLength = 5;

  // The standard board described above (immutable, built once).
  static const Board& Standard();

  std::span<const Block> blocks() const { return blocks_; }
  const Block& block(BlockId id) const { return blocks_[static_cast<size_t>(id)]; }
  int blockCount() const { return static_cast<int>(blocks_.size()); }
  // Block by exact name; kNoBlock when unknown (also for "none").
  BlockId find(std::string_view name) const;
  // The block's name, "none" for kNoBlock.
  std::string_view name(BlockId id) const;
  bool isStar(BlockId id) const { return id != kNoBlock && blocks_[static_cast<size_t>(id)].star; }

  // The colour's movement list (`redMovementBlocks` ... `blueMovementBlocks`):
  // entry square first, finish cell last.
  std::span<const BlockId> movement(Colour c) const { return movement_[c]; }
  // N: length of the colour's movement list.
  int length(Colour c) const { return static_cast<int>(movement_[c].size()); }
  // The block a token with step count s of colour c stands on: list item s - 1 for
  // 1 <= s <= N; kNoBlock otherwise (at base).
  BlockId blockAtSteps(Colour c, int steps) const;

  // `createPath` as blocks: the walk back of a captured token of colour c with step count
  // `steps`, list items steps-1, steps-2, ..., 0 (empty for 0); the screen appends its home position.
  std::vector<BlockId> createPath(Colour c, int steps) const;

  // The base cell of a token inside its yard (where a token at base is drawn; the
  // screen records its home position from the token's place in the scene).
  Cell baseCell(TokenId t) const;

  // Track cell index 0..51 of each colour's entry square (RED 0, BLUE 13, GREEN 26, YELLOW 39).
  static int EntryTrackIndex(Colour c);
  // Top-left cell of the colour's 6 x 6 yard (RED bottom-left ... YELLOW bottom-right).
  static Cell YardOrigin(Colour c);

 private:
  Board();
  std::vector<Block> blocks_;
  ByColour<std::vector<BlockId>> movement_;
};

// A 3-vector in world units.
struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Stacking spots of a block (`getChildPositions`) from the corners of its collider's
// bounds, in the fixed order: 0 (min.x, max.y, max.z), 1 (max.x, min.y, max.z),
// 2 (max.x, max.y, max.z), 3 (min.x, min.y, min.z), 4 (cx, cy, max.z), 5 (max.x, cy, max.z),
// 6 (min.x, cy, max.z), 7 (cx, max.y, max.z), 8 (cx, min.y, max.z).
std::array<Vec3, 9> StackSpots(Vec3 min, Vec3 max);

}  // namespace kv::ludo
