/*
 * Draws a match as text by painting layers into a grid of short strings, then flattening the grid
 * into lines. The board's blocks go down first, the centre next and the tokens last, so a token
 * hides what its cell showed before. A loop over the seats in play then adds the legend, and the
 * stack list collected while painting is held back to the end. The match itself is only read.
 */
#include "match/core/ludo_picture.h"

#include <array>
#include <string>

namespace kv::ludo {

namespace {
// A colour's letter on the picture: its seat code.
char Letter(Colour c) {
  std::string_view code = SeatCode(c);
  return code.empty() ? '?' : code[0];
}
}  // namespace

std::string BoardPicture(const Match& match) {
  const Board& board = match.board();
  const MatchState& s = match.state();
  constexpr int kN = Board::kGridSize;
  std::array<std::array<std::string, kN>, kN> grid;
  for (auto& row : grid) row.fill("   ");
  for (const Block& b : board.blocks()) {
    std::string cell = "  .";
    // Lower-cases a capital seat letter by its ASCII offset: 'R' (82) - 65 + 97 gives 'r' (114).
    if (b.kind == BlockKind::SafeHouse) cell = std::string("  ") + static_cast<char>(Letter(b.owner) - 'A' + 'a');
    else if (b.kind == BlockKind::Finish) cell = std::string("  ") + Letter(b.owner);
    else if (b.star) cell = "  *";
    grid[static_cast<size_t>(b.row)][static_cast<size_t>(b.col)] = cell;
  }
  grid[7][7] = "  #";

  ColourList inPlay = SeatsInPlay(s.howManyPlayers);
  // The state has steps for all tokens, so seats outside this match size and seats marked gone
  // must be filtered out here, or their tokens would be painted too.
  auto shown = [&](TokenId t) { return inPlay.contains(TokenColour(t)) && !s.tokensHidden[TokenColour(t)]; };
  auto tokenText = [&](TokenId t) { return std::string(1, Letter(TokenColour(t))) + std::to_string(TokenNumber(t)); };

  // Tokens at base in their yards.
  for (TokenId t = 0; t < kTokenCount; ++t) {
    if (!shown(t) || s.steps[t] != 0) continue;
    Cell c = board.baseCell(t);
    grid[static_cast<size_t>(c.row)][static_cast<size_t>(c.col)] = " " + tokenText(t);
  }
  // Tokens on the board, per block in stacking order.
  std::string stacks;
  for (BlockId b = 0; b < board.blockCount(); ++b) {
    std::array<TokenId, kTokenCount> on{};
    int count = 0;
    for (TokenId t : StackingOrder()) {
      int st = s.steps[t];
      // Position comes from the step count, not from blockOf: a captured token has step 0 but
      // still carries its entry square's block, and must not be drawn there.
      if (shown(t) && st >= 1 && board.blockAtSteps(TokenColour(t), st) == b) on[static_cast<size_t>(count++)] = t;
    }
    if (count == 0) continue;
    const Block& blk = board.block(b);
    grid[static_cast<size_t>(blk.row)][static_cast<size_t>(blk.col)] = " " + tokenText(on[0]) + (count > 1 ? "+" : "");
    if (count > 1) {
      stacks += "  " + blk.name + ":";
      for (int i = 0; i < count; ++i) stacks += " " + tokenText(on[static_cast<size_t>(i)]);
      stacks += "\n";
    }
  }

  std::string out;
  for (const auto& row : grid) {
    // Trailing blanks are trimmed row by row; the newline ending the previous row stops the trim
    // from reaching into it.
    for (const auto& cell : row) out += cell;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  out += "turn: ";
  out += ColourText(s.playerTurn);
  out += "  face: " + std::to_string(s.selectDiceNumAnimation) + "\n";
  for (Colour c : inPlay) {
    out += "  ";
    out += ColourText(c);
    out += ":";
    for (int k = 1; k <= 4; ++k) {
      out += " ";
      out += RomanNumeral(k);
      out += "=" + std::to_string(s.steps[MakeToken(c, k)]);
    }
    out += "  home " + std::to_string(s.totalInHouse[c]);
    const Overlay& o = s.overlay[c];
    if (o.shown) {
      out += "  [";
      out += o.picture == Picture::Unset ? std::string_view("shown") : PicturePath(o.picture);
      out += "]";
    }
    out += "\n";
  }
  if (!stacks.empty()) out += "stacks:\n" + stacks;
  return out;
}

}  // namespace kv::ludo
