#pragma once
// Roll and move records of a seat, the `impH` hash, and their JSON form.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::ludo {

// A `dRl` or `mvt` map as the match keeps it: roll/move counter -> face/token number.
// Key -1 is the member "-1" (the server-timestamp placeholder; its value here is 0).
using RecordMap = std::map<int, int>;
inline constexpr int kTimestampKey = -1;

// Adds member n -> value and a fresh "-1" member, then trims: when the map holds five
// or more members it is rebuilt from the members n, n-1, n-2 (those present) and "-1".
void AddRecord(RecordMap& map, int n, int value);

// Parses the JSON text of a received `dRl` / `mvt` value (an object of decimal counter
// keys, or a list indexed by counter, as the database may return it). Members whose key
// is not a decimal integer >= 1 in canonical form or whose value is not an integer are left out; the
// "-1" member is left out. nullopt when the text is not a JSON object or list.
std::optional<RecordMap> ParseRecordMap(std::string_view json);
// Copies every member of `from` into `into`, overwriting equal keys.
void MergeRecords(RecordMap& into, const RecordMap& from);

// `impH` hash for roll counter n: Base64 (standard alphabet, padded) of the MD5 digest of
// the UTF-8 bytes of: the first 8 characters (code points, never a part of one) of `uid`,
// n in decimal, the rest of `uid`. A user id shorter than 8 characters is taken whole,
// followed by n.
std::string ImpHash(std::string_view uid, int n);

}  // namespace kv::ludo
