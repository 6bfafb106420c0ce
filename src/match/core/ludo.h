#pragma once
// The Ludo rules core (namespace kv::ludo): colours and tokens, arrays keyed by them, the
// board, the rules of a match, records and the impH hash, the text picture, simulation and
// replay.
#include "match/core/ludo_arrays.h"
#include "match/core/ludo_board.h"
#include "match/core/ludo_picture.h"
#include "match/core/ludo_records.h"
#include "match/core/ludo_rules.h"
#include "match/core/ludo_sim.h"
#include "match/core/ludo_types.h"
