// The store's one push-key generator: time-ordered 20-character keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/push_key.h"

namespace kv::db::embedded {
namespace {

constexpr int64_t kMs = 1767225600000;

TEST(DbPushKeys, KeysAreValidAndSortInCreationOrder) {
  PushKeyGenerator gen(7);
  // Several keys within one millisecond, then later ones, then a clock that goes back.
  const std::vector<int64_t> times = {kMs, kMs, kMs, kMs + 1, kMs + 1, kMs + 64, kMs + 5, kMs + 64 * 64};
  std::string last;
  for (int64_t t : times) {
    std::string key = gen.Next(t);
    SCOPED_TRACE(key);
    EXPECT_EQ(key.size(), 20u);
    EXPECT_TRUE(IsValidKey(key));
    EXPECT_GT(key, last);
    last = key;
  }
}

TEST(DbPushKeys, TheFirstEightCharactersAreTheTime) {
  PushKeyGenerator gen(7);
  EXPECT_EQ(gen.Next(kMs).substr(0, 8), PushKeyAt(kMs).substr(0, 8));
  EXPECT_EQ(gen.Next(kMs - 10).substr(0, 8), PushKeyAt(kMs).substr(0, 8));  // held at the last time
  EXPECT_EQ(PushKeyAt(0), std::string(20, '-'));
  EXPECT_EQ(PushKeyAt(63), std::string(7, '-') + "z" + std::string(12, '-'));
  EXPECT_EQ(PushKeyAt(64), std::string(6, '-') + "0-" + std::string(12, '-'));
  EXPECT_LT(PushKeyAt(kMs), PushKeyAt(kMs + 1));
}

TEST(DbPushKeys, OneSeedGivesOneSequence) {
  PushKeyGenerator a(42), b(42), c(43);
  for (int i = 0; i < 5; ++i) {
    std::string ka = a.Next(kMs + i / 2);
    EXPECT_EQ(ka, b.Next(kMs + i / 2));
    EXPECT_NE(ka, c.Next(kMs + i / 2));
  }
}

}  // namespace
}  // namespace kv::db::embedded
