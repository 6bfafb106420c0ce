#pragma once
// Value helpers shared by every database backend: key order, value order, the stored
// (canonical) form of a value and its read-back form.
//
// Stored form: objects and leaves only. No nulls, no empty objects, no arrays (an array
// is stored as an object keyed "0", "1", ...). The server-timestamp placeholder is kept
// as {".sv":"timestamp"} until the commit resolves it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::db::tree {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxKeyBytes = 768;

// A key that is a 32-bit integer in canonical form ("0", "-12", not "012" or "+1").
bool ParseInt32Key(std::string_view key, int32_t& out);

// Order by key: 32-bit integer keys first (numerically), then the rest by string order.
int CompareKeys(std::string_view a, std::string_view b);
struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareKeys(a, b) < 0; }
};

// Order of child values: null < false < true < numbers < strings < objects (objects tie).
int CompareValues(const Json& a, const Json& b);

bool IsServerTimestamp(const Json& v);

bool IsValidUtf8(std::string_view s);

// Turns a client value into the stored form. path_depth is the number of segments of
// the location written. Fails (with a message) on an invalid key, a non-finite number,
// or a tree deeper than kMaxDepth. has_server_values is set when a placeholder is found.
bool Normalize(const Json& in, int path_depth, Json& out, bool& has_server_values, std::string* error);

// The size of a value as a client hands it over: the length of its compact JSON text
// (UTF-8 bytes, escapes included) and its leaf values (texts, numbers, booleans, nulls and
// empty containers).
struct ValueSize {
  size_t text_bytes = 0;
  size_t leaves = 0;
};
// Adds v's size to *size. Stops early and returns false as soon as either total passes
// its bound (the totals are then partial, above that bound); a value far over a bound
// costs no more to refuse than one at the bound. Walks without recursion (any nesting).
bool AddValueSize(const Json& v, size_t max_text_bytes, size_t max_leaves, ValueSize& size);

// Replaces every placeholder with now_ms.
void ResolveServerValues(Json& stored, int64_t now_ms);

// The read-back form of a stored value: objects whose keys are all non-negative
// 32-bit integers, with the highest key below twice the number of keys (more than
// half of the slots filled), read as arrays with null in the gaps.
Json Materialize(const Json& stored);

// Keys of a stored object in key order.
std::vector<std::string> SortedKeys(const Json& object);

// The stored node at segs below root, or nullptr.
const Json* Find(const Json& root, const std::vector<std::string>& segs, size_t from = 0, size_t to = SIZE_MAX);

// Joins segments with "/".
std::string Join(const std::vector<std::string>& segs, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace kv::db::tree
