/*
 * Defines the stored form of a value and the conversions and orderings around it. Normalize turns
 * incoming JSON into nested objects without nulls, empty containers or arrays; ResolveServerValues
 * then replaces timestamp placeholders, and Materialize turns stored nodes back into what readers
 * see, arrays included. The key and value comparisons supply ordering, and AddValueSize measures a
 * value against limits without writing out its whole text. The functions share no state, and the
 * later steps rely on Normalize having run first.
 */
#include "platform/db/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/db/database.h"  // IsValidKey

namespace kv::db::tree {

// Accepts only the canonical spelling of a 32-bit integer, so "7" passes while "07", "+7" and "-0"
// do not, and two different keys never parse to the same number. out is left alone on failure.
bool ParseInt32Key(std::string_view key, int32_t& out) {
  // Eleven characters fit the longest case, "-2147483648", and also keep the int64 accumulator
  // below far from overflow.
  if (key.empty() || key.size() > 11) return false;
  size_t i = 0;
  bool neg = false;
  if (key[0] == '-') {
    neg = true;
    i = 1;
    if (key.size() == 1) return false;
  }
  if (key[i] == '0' && key.size() > i + 1) return false;  // leading zero
  if (neg && key[i] == '0') return false;                 // "-0"
  int64_t v = 0;
  for (; i < key.size(); ++i) {
    char c = key[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Integer keys come first in numeric order, then the rest in byte order: "2", "10", "a". A number
// outside the int32 range, such as "2147483648", is ordered as text.
int CompareKeys(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  int32_t ia = 0, ib = 0;
  bool na = ParseInt32Key(a, ia), nb = ParseInt32Key(b, ib);
  if (na && nb) return ia < ib ? -1 : (ia > ib ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : 1;
}

namespace {

// Ranks order unlike types: null, false, true, numbers, strings, then containers. The two booleans
// have ranks of their own, so they need no comparison beyond the rank.
int TypeRank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::boolean:
      return v.get<bool>() ? 2 : 1;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 3;
    case Json::value_t::string:
      return 4;
    default:
      return 5;
  }
}

int CompareNumbers(const Json& a, const Json& b) {
  if (!a.is_number_float() && !b.is_number_float()) {
    // Exact integer comparison over int64 / uint64.
    bool ua = a.is_number_unsigned(), ub = b.is_number_unsigned();
    if (ua && ub) {
      auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (!ua && !ub) {
      auto x = a.get<int64_t>(), y = b.get<int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // one unsigned (possibly above int64 max), one signed
    if (ua) {
      auto x = a.get<uint64_t>();
      auto y = b.get<int64_t>();
      // Settled before the cast below, which would wrap a negative number to a huge unsigned one:
      // -1 would become the largest uint64 and sort last.
      if (y < 0) return 1;
      return x < static_cast<uint64_t>(y) ? -1 : (x > static_cast<uint64_t>(y) ? 1 : 0);
    }
    // Swapping the operands puts the unsigned one first, so this recurses once at most.
    return -CompareNumbers(b, a);
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int CompareValues(const Json& a, const Json& b) {
  int ra = TypeRank(a), rb = TypeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 3) return CompareNumbers(a, b);
  if (ra == 4) {
    const auto& x = a.get_ref<const std::string&>();
    const auto& y = b.get_ref<const std::string&>();
    int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Equal ranks without an order of their own, containers above all, compare as 0; a caller that
  // needs a strict order must break the tie itself, for instance by key.
  return 0;
}

// Matches only an object whose sole member is ".sv" with the text "timestamp"; one extra member
// makes it ordinary data.
bool IsServerTimestamp(const Json& v) {
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.find(".sv");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "timestamp";
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. C3 A9 has length 2 and
    // starts with 3; the continuation byte makes it 3 << 6 | 0x29, which is E9.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point it may encode. C0 80 decodes to 0, which fits in one
    // byte, so it is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    // Rejects values above the Unicode range and the surrogate halves, which UTF-8 may not encode.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

// depth counts the levels above this value, beginning with those of the path written to, so the
// limit covers path and value together. Scalars add no level.
bool NormalizeAt(const Json& in, int depth, Json& out, bool& has_sv, std::string* error) {
  switch (in.type()) {
    case Json::value_t::null:
      out = nullptr;
      return true;
    case Json::value_t::string:
      if (!IsValidUtf8(in.get_ref<const std::string&>())) {
        if (error) *error = "text is not valid UTF-8";
        return false;
      }
      out = in;
      return true;
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
      out = in;
      return true;
    case Json::value_t::number_unsigned: {
      auto u = in.get<uint64_t>();
      // Unsigned numbers that fit are stored as signed, so an integer has one stored type
      // whichever way it was parsed. Only those above the int64 maximum stay unsigned.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(u);
      } else {
        out = in;
      }
      return true;
    }
    case Json::value_t::number_float: {
      double d = in.get<double>();
      if (!std::isfinite(d)) {
        if (error) *error = "numbers must be finite";
        return false;
      }
      out = in;
      return true;
    }
    case Json::value_t::object: {
      // Tested before the member loop, which would treat ".sv" as an ordinary key. The placeholder
      // is kept whole and the flag tells the commit to resolve it.
      if (IsServerTimestamp(in)) {
        has_sv = true;
        out = in;
        return true;
      }
      if (!in.empty() && depth + 1 > kMaxDepth) {
        if (error) *error = "value nested deeper than 32 levels";
        return false;
      }
      Json obj = Json::object();
      for (auto it = in.begin(); it != in.end(); ++it) {
        if (!IsValidKey(it.key())) {
          if (error) *error = "invalid key \"" + it.key() + "\" in value";
          return false;
        }
        Json child;
        if (!NormalizeAt(it.value(), depth + 1, child, has_sv, error)) return false;
        // Dropping nulls works upward: in {a:{b:null}} b vanishes, a becomes empty and turns null,
        // and so does the whole value, which a commit treats as a deletion.
        if (!child.is_null()) obj.emplace(it.key(), std::move(child));
      }
      if (obj.empty()) {
        out = nullptr;
      } else {
        out = std::move(obj);
      }
      return true;
    }
    case Json::value_t::array: {
      if (!in.empty() && depth + 1 > kMaxDepth) {
        if (error) *error = "value nested deeper than 32 levels";
        return false;
      }
      // Arrays are stored as objects keyed by index, and null elements leave gaps: [x,null,y]
      // becomes {"0":x,"2":y}. Materialize restores the gap as null.
      Json obj = Json::object();
      for (size_t i = 0; i < in.size(); ++i) {
        Json child;
        if (!NormalizeAt(in[i], depth + 1, child, has_sv, error)) return false;
        if (!child.is_null()) obj.emplace(std::to_string(i), std::move(child));
      }
      if (obj.empty()) {
        out = nullptr;
      } else {
        out = std::move(obj);
      }
      return true;
    }
    default:
      if (error) *error = "unsupported value type";
      return false;
  }
}

}  // namespace

// has_server_values is only ever set to true, so the caller must start it at false. After a
// failure, out holds nothing to rely on.
bool Normalize(const Json& in, int path_depth, Json& out, bool& has_server_values, std::string* error) {
  return NormalizeAt(in, path_depth, out, has_server_values, error);
}

namespace {

// Bytes of s in JSON text with its quotes; stops counting once past `room`.
size_t QuotedTextSize(const std::string& s, size_t room) {
  size_t n = s.size() + 2;
  // Past room the result is only a lower bound, which is enough for the caller to see that the
  // limit is exceeded.
  if (n > room) return n;  // no escape makes text shorter
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      // A short escape takes two bytes, one of which s.size() has already counted.
      n += 1;
    } else if (c < 0x20) {
      n += 5;  // \u00XX
    }
    if (n > room) break;
  }
  return n;
}

size_t ScalarTextSize(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      // The null test must come first, since get<bool>() throws on null. null and true take 4
      // bytes, false 5.
      return v.is_null() || v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // Negating in unsigned arithmetic also handles the int64 minimum, whose positive counterpart
      // does not fit in int64.
      uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      // Starts with one digit, plus one for the sign: -123 starts at 2 and gains one for each
      // division, giving 4.
      size_t n = i < 0 ? 2 : 1;
      while (u >= 10) {
        u /= 10;
        ++n;
      }
      return n;
    }
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      size_t n = 1;
      while (u >= 10) {
        u /= 10;
        ++n;
      }
      return n;
    }
    default:
      return v.dump().size();  // floats (and anything else that is not a container)
  }
}

}  // namespace

// Adds to size, so several values can be measured against one limit by passing the same object.
// {"a":[1,true]} adds 14 bytes and 2 leaves. On false the count stopped early and is incomplete.
bool AddValueSize(const Json& v, size_t max_text_bytes, size_t max_leaves, ValueSize& size) {
  auto over = [&] { return size.text_bytes > max_text_bytes || size.leaves > max_leaves; };
  // Bytes still allowed: a text longer than that is over, however much longer.
  auto room = [&] { return max_text_bytes - std::min(size.text_bytes, max_text_bytes); };
  // An explicit stack instead of recursion, so deep nesting costs heap memory and not call stack.
  // Visiting order does not affect the sums.
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* n = todo.back();
    todo.pop_back();
    if ((n->is_object() || n->is_array()) && !n->empty()) {
      size.text_bytes += 2 + (n->size() - 1);  // brackets and commas
      if (n->is_object()) {
        for (auto it = n->begin(); it != n->end(); ++it) {
          size.text_bytes += QuotedTextSize(it.key(), room()) + 1;  // and the colon
          if (over()) return false;
          todo.push_back(&it.value());
        }
      } else {
        for (const auto& child : *n) todo.push_back(&child);
      }
    } else {
      // An empty container lands here too and counts as one leaf of two bytes.
      ++size.leaves;
      if (n->is_string()) {
        size.text_bytes += QuotedTextSize(n->get_ref<const std::string&>(), room());
      } else if (n->is_object() || n->is_array()) {
        size.text_bytes += 2;
      } else {
        size.text_bytes += ScalarTextSize(*n);
      }
    }
    if (over()) return false;
  }
  return true;
}

void ResolveServerValues(Json& stored, int64_t now_ms) {
  if (!stored.is_object()) return;
  if (IsServerTimestamp(stored)) {
    stored = now_ms;
    // Must return here, as stored is now a number and has no members to walk. Arrays need no case
    // because Normalize has turned them into objects.
    return;
  }
  for (auto it = stored.begin(); it != stored.end(); ++it) ResolveServerValues(it.value(), now_ms);
}

// Turns an object back into an array when its keys are all non-negative integers and dense enough.
// An empty object stays an object.
Json Materialize(const Json& stored) {
  if (!stored.is_object()) return stored;
  bool array_like = !stored.empty();
  int64_t max_key = -1;
  if (array_like) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      int32_t k = 0;
      if (!ParseInt32Key(it.key(), k) || k < 0) {
        array_like = false;
        break;
      }
      max_key = std::max<int64_t>(max_key, k);
    }
  }
  // The highest key must be below twice the number of children. Keys 0, 1, 5 give 5 < 6 and an
  // array of six with nulls at 2 to 4; keys 0 and 4 give 4 < 4 and stay an object. This also keeps
  // one huge key from allocating a huge array.
  if (array_like && max_key < 2 * static_cast<int64_t>(stored.size())) {
    Json arr = Json::array();
    arr.get_ref<Json::array_t&>().resize(static_cast<size_t>(max_key + 1));
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      int32_t k = 0;
      // The result can be ignored: the first loop has parsed every key, and max_key bounds the
      // index.
      ParseInt32Key(it.key(), k);
      arr[static_cast<size_t>(k)] = Materialize(it.value());
    }
    return arr;
  }
  Json obj = Json::object();
  for (auto it = stored.begin(); it != stored.end(); ++it) obj.emplace(it.key(), Materialize(it.value()));
  return obj;
}

std::vector<std::string> SortedKeys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end(), KeyLess{});
  return keys;
}

// Walks segments from up to but not including to, clamped to the path length; an empty range
// returns root itself. Null means a missing key or a scalar on the way. The pointer refers into
// the tree and holds only while that node stays in place.
const Json* Find(const Json& root, const std::vector<std::string>& segs, size_t from, size_t to) {
  const Json* cur = &root;
  to = std::min(to, segs.size());
  for (size_t i = from; i < to; ++i) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(segs[i]);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Takes the same half-open range as Find: a, b, c from 1 to 3 gives "b/c", and an empty range
// gives an empty string.
std::string Join(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  to = std::min(to, segs.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

}  // namespace kv::db::tree
