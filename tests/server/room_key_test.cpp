// Room keys: one key per room path, and back.
#include <gtest/gtest.h>

#include <set>

#include "server/room_key.h"

namespace kv::server {
namespace {

using Json = nlohmann::json;

// Each case runs in both directions, so encoding and decoding must change together. A public key
// joins id, pool and fee with `~`, and a private one ends in `~pvt`. Inside an id `~` is written
// `%7E` and `%` is written `%25`, so the id `a~two~10` becomes `a%7Etwo%7E10` and its tildes
// cannot be read as separators.
TEST(RoomKey, EachRoomPathHasItsOwnKeyAndTheKeyGivesThePathBack) {
  struct Case {
    std::string path, key;
  };
  const std::vector<Case> cases = {
      {"cash_pb/two/10/room/abc", "abc~two~10"},
      {"cash_pb/four/10/room/abc", "abc~four~10"},
      {"cash_pb/two/20/room/abc", "abc~two~20"},
      {"pvt/rooms/abc", "abc~pvt"},
      // separators and escapes inside a part
      {"pvt/rooms/a~two~10", "a%7Etwo%7E10~pvt"},
      {"cash_pb/two/10/room/a%7E", "a%257E~two~10"},
      {"cash_pb/pvt/10/room/abc", "abc~pvt~10"},
  };
  // A set drops duplicates, so two paths sharing a key would leave it smaller than the case list.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RoomKeyOfPath(c.path), c.key);
    EXPECT_EQ(RoomPathOfKey(c.key), c.path);
    keys.insert(c.key);
  }
  EXPECT_EQ(keys.size(), cases.size());
  auto place = ParseRoomPath("cash_pb/four/50/room/r1");
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->is_public);
  EXPECT_EQ(place->id, "r1");
  EXPECT_EQ(place->pool, "four");
  EXPECT_EQ(place->fee, "50");
}

TEST(RoomKey, AnythingElseIsNoRoomAndNoKey) {
  for (const char* path : {"", "pvt/rooms", "pvt/rooms/", "pvt/rc/abcdef", "pvt/rooms/a/game_play", "cash_pb/two/10/wList/0",
                           "cash_pb/two/10/room", "cash_pb/two//room/a", "cash_pb/two/10/room/a.b", "srv/rooms/a"})
    EXPECT_FALSE(ParseRoomPath(path).has_value()) << path;
  // `%41` decodes to `A`, which needs no escape; accepting `a%41~pvt` would give room `aA` a
  // second key beside `aA~pvt`.
  for (const char* key : {"abc", "", "abc~", "~pvt", "abc~pvt~", "abc~two", "a~b~c~d", "a%7~pvt", "a%41~pvt", "a.b~pvt"})
    EXPECT_FALSE(RoomPathOfKey(key).has_value()) << key;
}

// A record is a room's when its key names the room (and its path, if any, agrees), or,
// written under a bare room id before rooms had keys, when its path ends in that id.
TEST(RoomKey, TheRoomOfAServerRecord) {
  struct Case {
    const char* what;
    std::string key;
    Json record;
    // Empty when the record cannot be tied to a room: key and `p` disagree, a bare id has no `p`,
    // or the value is not an object.
    std::optional<std::string> room;
  };
  const std::vector<Case> cases = {
      {"keyed", "abc~two~10", {{"p", "cash_pb/two/10/room/abc"}}, "cash_pb/two/10/room/abc"},
      {"keyed without a path", "abc~pvt", {{"st", "a"}}, "pvt/rooms/abc"},
      {"keyed, another path", "abc~two~10", {{"p", "cash_pb/four/10/room/abc"}}, std::nullopt},
      {"bare id", "abc", {{"p", "cash_pb/two/10/room/abc"}}, "cash_pb/two/10/room/abc"},
      {"bare id, a path of another id", "abc", {{"p", "cash_pb/two/10/room/xyz"}}, std::nullopt},
      {"bare id without a path", "abc", {{"st", "a"}}, std::nullopt},
      {"not a record", "abc~pvt", Json("x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordRoomPath(c.key, c.record), c.room) << c.what;
}

TEST(RoomKey, AStakeGoesOnlyIntoPublicRoomsOfItsIdThatNameItsAmount) {
  // Id and amount do not tell the pool, so both candidates come back, and the vector comparison
  // fixes their order: two before four.
  EXPECT_EQ(StakeRoomPaths("abc", 20),
            (std::vector<std::string>{"cash_pb/two/20/room/abc", "cash_pb/four/20/room/abc"}));
  EXPECT_TRUE(StakeRoomPaths("", 20).empty());
  EXPECT_TRUE(StakeRoomPaths("a/b", 20).empty());
  EXPECT_TRUE(StakeRoomPaths("abc", 0).empty());
}

}  // namespace
}  // namespace kv::server
