/*
 * Builds keys whose byte order follows time: a fixed-width base-64 time, then a random tail that
 * is counted up when the time has not advanced.
 */
#include "platform/db/push_key.h"

#include <algorithm>

namespace kv::db::embedded {

namespace {

constexpr char kChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

std::string Encode(int64_t ms, const std::array<int, 12>& rand) {
  std::string key(20, '-');
  // Fills from the last digit back: ms = 65 gives "------00", since '0' is at position 1.
  for (int i = 7; i >= 0; --i) {
    key[i] = kChars[ms % 64];
    ms /= 64;
  }
  for (int i = 0; i < 12; ++i) key[8 + i] = kChars[rand[i]];
  return key;
}

}  // namespace

std::string PushKeyGenerator::Next(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = std::max(now_ms, last_ms_);
  if (now != last_ms_) {
    for (auto& r : rand_) r = static_cast<int>(rng_() % 64);
  } else {
    // Adds one with carry: a tail ending in 5, 63 becomes 6, 0.
    int i = 11;
    while (i >= 0 && rand_[i] == 63) rand_[i--] = 0;
    if (i >= 0) {
      ++rand_[i];
    } else {
      ++now;  // 72 bits exhausted within one millisecond: move on to the next
      for (auto& r : rand_) r = static_cast<int>(rng_() % 64);
    }
  }
  last_ms_ = now;
  return Encode(now, rand_);
}

std::string PushKeyAt(int64_t now_ms) { return Encode(now_ms, {}); }

}  // namespace kv::db::embedded
