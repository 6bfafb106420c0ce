#pragma once
// Dice lists `dm/<seat flag>/<start index>` of a room node: faces from a
// cryptographically secure generator, chunks contiguous from key 0.
//
// Chunk plan: the first chunk (key 0) holds C + 1 faces (index 0 is never rolled, so it
// covers rolls 1..C); every later chunk holds C faces. A new chunk is written when fewer
// than C unused faces remain beyond the highest recorded roll r of the seats reading the
// list (length - (r + 1) < C), so the list is never more than one chunk ahead of that
// roll, and the phones' prefetch at every 12th roll always finds the next chunk there.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server::dice {

// n faces 1..6 from OpenSSL's RAND_bytes (rejection sampling, no modulo bias). Empty when
// the generator fails (the caller then writes nothing and retries later).
std::vector<int> SecureFaces(size_t n);

struct Chunk {
  int64_t key = 0;
  int64_t size = 0;
};
// The next chunk to write for a list holding `length` faces whose highest recorded roll
// is `max_roll` (0 before the first roll), with chunk size C; nullopt when none is due.
std::optional<Chunk> NextChunk(int64_t length, int64_t max_roll, int64_t chunk_size);

// Length of a stored list (`dm/<flag>` value: object or array of chunks) when its chunks
// are contiguous from key 0 and hold faces 1..6; nullopt otherwise. *faces receives the
// flattened list.
std::optional<int64_t> ListLength(const nlohmann::json& list, std::vector<int>* faces = nullptr);

}  // namespace kv::server::dice
