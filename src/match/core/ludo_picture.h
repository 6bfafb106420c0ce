#pragma once
// A text picture of a board state for logs and the demo: the 15 x 15 grid, three
// characters a cell, tokens by colour letter and number ("R1", "G4"), with a legend.
#include <string>

#include "match/core/ludo_rules.h"

namespace kv::ludo {

// Cells: "  ." track, "  *" Star square, "  r"/"  g"/"  y"/"  b" a colour's Safe House
// cells, "  R" ... its finish cell, "  #" the centre, blank yards. A token shows as " R1";
// a block holding several tokens shows the first in stacking order and "+" (" R1+").
// Tokens at base are drawn at their yard cells; finished tokens on their finish cell.
// Below the grid: the seat in turn and, per seat in play, its step counts, tokens home and
// overlay; then every block holding two or more tokens with its tokens.
std::string BoardPicture(const Match& match);

}  // namespace kv::ludo
