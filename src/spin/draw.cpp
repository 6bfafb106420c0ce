/*
 * Turns a secret hex seed into reproducible draws and checks revealed seeds and dice lists against
 * them. KeyedStream hashes its label and a block number under the seed, NextWord cuts the block
 * into words and Uniform maps words onto a range. A dice face opens a stream of its own, so it
 * depends on seed, flag and index but not on which faces were asked for earlier.
 */
#include "spin/draw.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cassert>

namespace kv::spin {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace

std::string NewSeed() {
  unsigned char b[32];
  // The empty string fails IsSeed, so a failed generator can't pass for a seed.
  if (RAND_bytes(b, sizeof b) != 1) return "";
  return Hex(b, sizeof b);
}

std::string Commitment(std::string_view seed) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
  return Hex(d, sizeof d);
}

// Uppercase is refused because the text itself is hashed and used as the key: the same bytes in
// another case would give other draws.
bool IsSeed(std::string_view seed) {
  if (seed.size() != 64) return false;
  for (char c : seed)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool SeedMatches(std::string_view seed, std::string_view commitment) {
  return IsSeed(seed) && Commitment(seed) == commitment;
}

KeyedStream::KeyedStream(std::string seed, std::string label) : seed_(std::move(seed)), label_(std::move(label)) {}

void KeyedStream::Refill() {
  std::string msg = label_ + "#" + std::to_string(block_++);
  unsigned int len = 0;
  HMAC(EVP_sha256(), seed_.data(), static_cast<int>(seed_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), bytes_, &len);
  assert(len == 32);
  used_ = 0;
}

uint32_t KeyedStream::NextWord() {
  if (used_ >= 8) Refill();
  // With used_ at 3 this reads bytes 12 to 15 and leaves used_ at 4; at 8 the block is spent.
  const unsigned char* p = bytes_ + 4 * used_++;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t KeyedStream::Uniform(uint32_t m) {
  assert(m >= 1);
  // Dropping the words from limit up keeps the remainders equally likely. For m = 6 the limit is
  // 4294967292, so the top four words are skipped. It needs 64 bits: for m = 1 it is 2^32 itself.
  const uint64_t limit = ((uint64_t{1} << 32) / m) * m;
  for (;;) {
    uint32_t w = NextWord();
    if (w < limit) return w % m;
  }
}

int DiceFace(std::string_view seed, int flag, int64_t index) {
  KeyedStream s(std::string(seed), "dice/" + std::to_string(flag) + "/" + std::to_string(index));
  return 1 + static_cast<int>(s.Uniform(6));
}

std::vector<int> DiceFaces(std::string_view seed, int flag, int64_t start, int64_t count) {
  std::vector<int> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(DiceFace(seed, flag, start + i));
  return out;
}

DiceCheck VerifyDice(std::string_view commitment, std::string_view seed, int flag, const std::vector<int>& faces) {
  DiceCheck c;
  if (!IsSeed(seed)) {
    c.problem = "the revealed seed is not 64 hex characters";
    return c;
  }
  if (Commitment(seed) != commitment) {
    c.problem = "the revealed seed does not match the commitment";
    return c;
  }
  // An empty list passes here; VerifyRoom is what refuses a room without faces.
  for (size_t i = 0; i < faces.size(); ++i) {
    int want = DiceFace(seed, flag, static_cast<int64_t>(i));
    if (faces[i] != want) {
      c.problem = "face " + std::to_string(i) + " of list " + std::to_string(flag) + " is " + std::to_string(faces[i]) +
                  ", the seed gives " + std::to_string(want);
      return c;
    }
  }
  c.ok = true;
  return c;
}

}  // namespace kv::spin
