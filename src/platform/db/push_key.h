#pragma once
// Keys for new children (DatabaseReference::Push): 20 characters from a 64-character
// alphabet whose order is the characters' byte order. The first 8 encode the creation
// time in ms, the other 12 are random; keys one generator makes within one millisecond
// count up from the last, so a generator's keys sort in creation order.
#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace kv::db::embedded {

class PushKeyGenerator {
 public:
  explicit PushKeyGenerator(uint64_t seed) : rng_(seed) {}
  // Safe to call from any thread. A clock that goes back is held at the last time used.
  std::string Next(int64_t now_ms);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
  int64_t last_ms_ = 0;
  std::array<int, 12> rand_{};  // alphabet positions of the random characters
};

// The key for now_ms whose random part is the lowest ("-" twelve times).
std::string PushKeyAt(int64_t now_ms);

}  // namespace kv::db::embedded
