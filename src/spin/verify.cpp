/*
 * Judges published JSON records by recomputing them and returns a one-line verdict. A room's dice
 * lists are flattened from their stored chunks and handed to VerifyDice together with the
 * commitment and seed; a spin answer is parsed into a SpinRecord and handed to Verify. Both stop
 * at the first problem, and ok is set only once the checks have passed.
 */
#include "spin/verify.h"

#include <map>

#include "spin/draw.h"
#include "spin/wheel.h"

namespace kv::spin {

using Json = nlohmann::json;

bool FlattenDiceList(const Json& list, std::vector<int>* faces) {
  faces->clear();
  // A missing list counts as an empty one, so a room where one seat has no dice can still verify.
  if (list.is_null()) return true;
  // Numeric keys put chunk 2 before chunk 10; as text, "10" would come first.
  std::map<long long, const Json*> chunks;
  if (list.is_array()) {
    // In array form the index is the start index, so chunks starting at 0 and 2 leave a null at 1,
    // which is skipped.
    for (size_t i = 0; i < list.size(); ++i)
      if (!list[i].is_null()) chunks[static_cast<long long>(i)] = &list[i];
  } else if (list.is_object()) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      try {
        size_t used = 0;
        long long k = std::stoll(it.key(), &used);
        // The used count catches trailing text: stoll alone would read "3x" as 3.
        if (used != it.key().size() || k < 0) return false;
        chunks[k] = &it.value();
      } catch (const std::exception&) {
        return false;
      }
    }
  } else {
    return false;
  }
  for (auto& [start, chunk] : chunks) {
    // A chunk must start where the faces so far end. After chunk 0 with [4, 2] the next key has to
    // be 2; 1 would overlap and 3 would leave a gap.
    if (start != static_cast<long long>(faces->size()) || !chunk->is_array()) return false;
    for (const auto& f : *chunk) {
      if (!f.is_number_integer() || f.get<int>() < 1 || f.get<int>() > 6) return false;
      faces->push_back(f.get<int>());
    }
  }
  return true;
}

Verdict VerifyRoom(const Json& room) {
  Verdict v;
  if (!room.is_object()) {
    v.text = "not a room node";
    return v;
  }
  std::string h = room.value("dh", ""), k = room.value("dk", "");
  if (h.empty()) {
    v.text = "the room has no dice commitment (dh)";
    return v;
  }
  if (k.empty()) {
    v.text = "the room's dice seed is not revealed yet (dk): the match is not over";
    return v;
  }
  const Json dm = room.value("dm", Json());
  size_t total = 0;
  for (int flag = 0; flag < 2; ++flag) {
    std::vector<int> faces;
    // The store hands members keyed 0, 1, ... back as an array.
    Json list;
    if (dm.is_object()) list = dm.value(std::to_string(flag), Json());
    if (dm.is_array() && static_cast<size_t>(flag) < dm.size()) list = dm[static_cast<size_t>(flag)];
    if (!FlattenDiceList(list, &faces)) {
      v.text = "dice list " + std::to_string(flag) + " is not contiguous chunks of faces 1-6";
      return v;
    }
    DiceCheck c = VerifyDice(h, k, flag, faces);
    if (!c.ok) {
      v.text = c.problem;
      return v;
    }
    total += faces.size();
  }
  // Two empty lists pass the loop without a single face compared, so they must not count as
  // verified.
  if (total == 0) {
    v.text = "the room has no dice lists (dm)";
    return v;
  }
  v.ok = true;
  v.text = "dice lists of the room verified: " + std::to_string(total) + " faces from the committed seed";
  return v;
}

Verdict VerifySpinAnswer(const Json& answer) {
  Verdict v;
  // The contains test has to come first, since operator[] on a const object requires the key to
  // exist.
  const Json& d = answer.is_object() && answer.contains("d") ? answer["d"] : answer;
  auto r = FromJson(d);
  if (!r) {
    v.text = "not a published spin";
    return v;
  }
  // Compared as JSON values, so a prize sent as the text "50" differs from the number 50.
  if (answer.is_object() && answer.contains("v") && answer.contains("d") && answer["v"] != Json(r->prize)) {
    v.text = "the answer's prize differs from the published spin's";
    return v;
  }
  SpinCheck c = Verify(*r);
  v.ok = c.ok;
  v.text = c.ok ? "spin verified: prize " + std::to_string(r->prize) + " on slot " + std::to_string(r->slot) : c.problem;
  return v;
}

}  // namespace kv::spin
