/*
 * Draws random dice faces, plans the next chunk of a list from its length and highest roll, and
 * measures stored lists while rejecting malformed ones.
 */
#include "server/dice.h"

#include <openssl/rand.h>

#include <map>

#include "server/util.h"

namespace kv::server::dice {

std::vector<int> SecureFaces(size_t n) {
  std::vector<int> out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return {};
    for (unsigned char b : buf) {
      if (b >= 252) continue;  // 252 = 42 * 6: keep the faces uniform
      out.push_back(b % 6 + 1);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::optional<Chunk> NextChunk(int64_t length, int64_t max_roll, int64_t chunk_size) {
  if (chunk_size < 1) return std::nullopt;
  if (length <= 0) return Chunk{0, chunk_size + 1};
  // With C = 50, 51 faces and highest roll 0 leave 50 unused, so nothing is due; roll 1 leaves 49,
  // so 50 faces go to key 51.
  if (length - (max_roll + 1) < chunk_size) return Chunk{length, chunk_size};
  return std::nullopt;
}

std::optional<int64_t> ListLength(const nlohmann::json& list, std::vector<int>* faces) {
  if (faces) faces->clear();
  if (list.is_null()) return 0;
  // Keyed by number, so chunk 51 is checked before chunk 101, which text order would reverse.
  std::map<int64_t, const nlohmann::json*> chunks;
  if (list.is_array()) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!list[i].is_null()) chunks[static_cast<int64_t>(i)] = &list[i];
  } else if (list.is_object()) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      int64_t k = 0;
      for (char ch : it.key()) {
        // The bound is tested before k grows, which keeps the multiplication far inside int64_t.
        if (ch < '0' || ch > '9' || k > 100000000) return std::nullopt;
        k = k * 10 + (ch - '0');
      }
      if (it.key().empty()) return std::nullopt;
      chunks[k] = &it.value();
    }
  } else {
    return std::nullopt;
  }
  int64_t length = 0;
  for (const auto& [key, chunk] : chunks) {
    // Each chunk must start exactly where the faces so far end, so a gap or an empty chunk fails
    // the whole list; faces may then hold the part already read.
    if (key != length || !chunk->is_array() || chunk->empty()) return std::nullopt;
    for (const auto& f : *chunk) {
      auto v = AsInt(f);
      if (!v || *v < 1 || *v > 6) return std::nullopt;
      if (faces) faces->push_back(static_cast<int>(*v));
    }
    length += static_cast<int64_t>(chunk->size());
  }
  return length;
}

}  // namespace kv::server::dice
