// Reading several paths and going on with all their values on the server's main thread.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/reads.h"

namespace kv::server {
namespace {

class ReadPathsWorld : public ::testing::Test {
 protected:
  ReadPathsWorld() {
    admin.Ref("").SetValue(Json{{"a", {{"b", 1}}}, {"c", "text"}, {"d", {{"e", {1, 2}}}}});
    world.RunFor(0.1);
  }

  // Reads paths and returns what then was given once the World has stepped (nullopt:
  // then never ran).
  std::optional<PathValues> ReadAndRun(const std::vector<std::string>& paths, NextPaths next = {}) {
    std::optional<PathValues> got;
    int calls = 0;
    ReadPaths(ctx, paths, next, [&](const PathValues& v) {
      ++calls;
      got = v;
    });
    EXPECT_FALSE(got.has_value()) << "ran inline";
    world.RunFor(0.2);
    EXPECT_LE(calls, 1);
    return got;
  }

  World world;
  std::shared_ptr<kv::db::EmbeddedStore> store = kv::db::AttachStore(world);
  kv::db::Database admin = kv::db::ConnectAdmin(world, *store);
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>(
      admin, *store, world.ServerDispatch(), ServerSettings::Defaults(), std::make_shared<ServerLog>());
};

// Every value comes back in the order of the paths, an absent one as null.
TEST_F(ReadPathsWorld, ValuesComeInTheOrderOfThePaths) {
  auto got = ReadAndRun({"d/e", "missing/path", "a", "c", "a/b"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].value, Json({1, 2}));
  EXPECT_TRUE((*got)[1].value.is_null());
  EXPECT_EQ((*got)[2].value, Json({{"b", 1}}));
  EXPECT_EQ((*got)[3].value, "text");
  EXPECT_EQ((*got)[4].value, 1);
  for (const auto& v : *got) EXPECT_FALSE(v.failed);
}

// A read that fails is marked and gives null; the other reads still give their values.
TEST_F(ReadPathsWorld, AFailedReadIsMarkedAndTheOthersStillArrive) {
  kv::db::Faults f;
  f.fail_next = 1;
  admin.SetFaults(f);
  auto got = ReadAndRun({"c", "a/b"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].failed);
  EXPECT_TRUE((*got)[0].value.is_null());
  EXPECT_FALSE((*got)[1].failed);
  EXPECT_EQ((*got)[1].value, 1);
}

// A second round reads the paths the first round's values name, and then gets both
// rounds' values; a first round that names nothing reads no more.
TEST_F(ReadPathsWorld, ASecondRoundReadsThePathsTheFirstNames) {
  admin.Ref("where").SetValue("d/e");
  world.RunFor(0.1);
  auto follow = [](const PathValues& v) {
    if (!v[0].value.is_string()) return std::vector<std::string>();
    return std::vector<std::string>{v[0].value.get<std::string>(), "c"};
  };
  auto both = ReadAndRun({"where", "a/b"}, follow);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 4u);
  EXPECT_EQ((*both)[0].value, "d/e");
  EXPECT_EQ((*both)[1].value, 1);
  EXPECT_EQ((*both)[2].value, Json({1, 2}));
  EXPECT_EQ((*both)[3].value, "text");

  auto first_only = ReadAndRun({"a/b", "c"}, follow);
  ASSERT_TRUE(first_only.has_value());
  ASSERT_EQ(first_only->size(), 2u);
  EXPECT_EQ((*first_only)[1].value, "text");
}

// No paths still goes on, with no values; and a stopped instance goes on with nothing.
TEST_F(ReadPathsWorld, NoPathsGoesOnAndAStoppedInstanceDoesNot) {
  auto none = ReadAndRun({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  bool ran = false;
  ReadPaths(ctx, {"a", "c"}, [&](const PathValues&) { ran = true; });
  ctx->Stop();
  world.RunFor(0.2);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kv::server
