#pragma once
// Checks of published records, shared by the verify command, the operator console and
// the phones: a room node's dice lists against its revealed seed, and a spin answer
// against its own. Each says what it found in one line.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::spin {

struct Verdict {
  bool ok = false;
  std::string text;  // "dice lists of the room verified: ..." or the first problem
};

// The faces of a stored dice list (dm/<flag>: chunks keyed by their start index, as an
// object or an array), in index order; false when the chunks do not follow on from 0 or
// hold something other than faces 1 to 6.
bool FlattenDiceList(const nlohmann::json& list, std::vector<int>* faces);

// A room node with dh (commitment), dk (revealed seed) and dm (its lists).
Verdict VerifyRoom(const nlohmann::json& room);
// A spin request record as answered (its d member) or the published spin itself.
Verdict VerifySpinAnswer(const nlohmann::json& answer);

}  // namespace kv::spin
