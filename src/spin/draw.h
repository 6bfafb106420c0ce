#pragma once
// Draws anyone can check afterwards. Before a draw the server publishes a commitment,
// the SHA-256 of a secret seed (hex); every value drawn comes from that seed through a
// keyed generator; once the draw is over the server reveals the seed, and anyone who
// has the published inputs recomputes every value and compares.
//
// The keyed generator, as documented for outside checkers:
//   seed        64 lowercase hex characters (32 random bytes); the key is the text itself
//   block(L, n) HMAC-SHA256(key = seed text, message = L + "#" + n in decimal), n = 0, 1, ...
//   words       each block gives eight 32-bit unsigned words, big-endian, in order
//   Uniform(m)  the next word w with w < floor(2^32 / m) * m (others are skipped), w mod m
// L is the draw's label: "dice/<seat flag>/<index>" gives the face at that index of that
// dice list (1 + Uniform(6), the first word that is accepted); a spin's label is given in
// spin/wheel.h. Pure functions, no engine types: the server, the phones and the verify
// command run the same code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::spin {

// 32 bytes from the secure generator as hex; "" when the generator fails.
std::string NewSeed();
// Lowercase hex SHA-256 of the text.
std::string Commitment(std::string_view seed);
// A well-formed seed (64 lowercase hex characters) whose commitment is the one given.
bool SeedMatches(std::string_view seed, std::string_view commitment);
bool IsSeed(std::string_view seed);

class KeyedStream {
 public:
  KeyedStream(std::string seed, std::string label);
  uint32_t NextWord();
  // Uniform in [0, m), m >= 1.
  uint32_t Uniform(uint32_t m);

 private:
  void Refill();
  std::string seed_, label_;
  uint64_t block_ = 0;
  unsigned char bytes_[32] = {};
  int used_ = 8;  // words of bytes_ already handed out
};

// The face (1..6) at index i of the dice list of seat flag f.
int DiceFace(std::string_view seed, int flag, int64_t index);
// The faces at indexes [start, start + count) of that list.
std::vector<int> DiceFaces(std::string_view seed, int flag, int64_t start, int64_t count);

struct DiceCheck {
  bool ok = false;
  std::string problem;  // the first difference, when !ok
};
// The list as played (index 0 included, which is never rolled) against the revealed
// seed and the commitment published before the match.
DiceCheck VerifyDice(std::string_view commitment, std::string_view seed, int flag, const std::vector<int>& faces);

}  // namespace kv::spin
