/*
 * Keeps the small counter-keyed maps of rolls and moves, reads them back from JSON text and
 * computes a hash over a user id and a roll counter. Parsing drops a bad member and keeps the rest
 * of the map; MergeRecords can fold the result into a map that AddRecord grows and trims. The
 * functions share no state and work on their arguments alone.
 */
#include "match/core/ludo_records.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kv::ludo {

void AddRecord(RecordMap& map, int n, int value) {
  map[n] = value;
  map[kTimestampKey] = 0;
  // With n = 8 and the keys -1, 5, 6, 7, 8 the size is five, so 6, 7, 8 and -1 survive. A trim
  // also drops keys above n.
  if (map.size() < 5) return;
  RecordMap trimmed;
  for (int k = n - 2; k <= n; ++k) {
    auto it = map.find(k);
    if (it != map.end()) trimmed[k] = it->second;
  }
  trimmed[kTimestampKey] = 0;
  map.swap(trimmed);
}

namespace {
std::optional<int> AsInt(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    auto x = v.get<int64_t>();
    if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
    return static_cast<int>(x);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole float such as 3.0 passes, 3.5 does not. The range test must come before the cast,
    // which is undefined for values an int cannot hold.
    if (!std::isfinite(d) || d != std::floor(d) || d < INT32_MIN || d > INT32_MAX) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}
}  // namespace

std::optional<RecordMap> ParseRecordMap(std::string_view json) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  RecordMap out;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& key = it.key();
      int k = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
      // Only the canonical decimal form the app writes ("8", never "08" or "+8").
      if (ec != std::errc() || p != key.data() + key.size() || k < 1 || key != std::to_string(k)) continue;
      if (auto v = AsInt(it.value())) out[k] = *v;
    }
    return out;
  }
  if (doc.is_array()) {
    // The index is the counter, which starts at 1, so item 0 is skipped: [null,4,null,6] becomes
    // {1:4, 3:6}.
    for (size_t i = 1; i < doc.size() && i <= static_cast<size_t>(INT32_MAX); ++i)
      if (auto v = AsInt(doc[i])) out[static_cast<int>(i)] = *v;
    return out;
  }
  return std::nullopt;
}

void MergeRecords(RecordMap& into, const RecordMap& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

namespace {
// Byte length of the first `count` characters (UTF-8 code points) of `text`, or the whole
// text when it is shorter. A character is a lead byte with its continuation bytes
// (10xxxxxx); a stray continuation byte is counted with the character before it.
size_t CharacterPrefixBytes(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continuation && i > 0) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}
}  // namespace

// The id "abcdefghij" with n = 12 is hashed as "abcdefgh12ij". An empty string is returned when
// the digest call fails.
std::string ImpHash(std::string_view uid, int n) {
  std::string text;
  const size_t head = CharacterPrefixBytes(uid, 8);
  text.append(uid.substr(0, head));
  text.append(std::to_string(n));
  text.append(uid.substr(head));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  // Base64 needs 4 characters for each started group of 3 bytes plus a closing NUL; the 16-byte
  // MD5 digest gives 24 characters, and outLen leaves the NUL out.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int outLen = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(outLen));
}

}  // namespace kv::ludo
