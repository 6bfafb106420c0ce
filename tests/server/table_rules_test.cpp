// Client access to tables and lobby chat rooms, each path with a permitted and a denied
// write, through the real rules and server functions.
#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/private_rooms.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace sch = kv::schema;

class TableRules : public ServerWorld {
 protected:
  // "" when the write was accepted, else the store's message.
  std::string Write(Phone& p, const std::string& path, const Json& v) {
    std::optional<std::string> result;
    p.db.Ref(path).SetValue(v, [&](const db::Error& e) { result = e ? e.message : ""; });
    world.RunUntil([&] { return result.has_value(); }, 2);
    return result.value_or("no answer");
  }
  Json Offer(const std::string& uid, int64_t amount = 10, int mode = 2) {
    return {{"timestamp", db::ServerTimestamp()}, {"amount", amount}, {"gameMode", mode}, {"type", 0},
            {"uid1", uid},                          {"userName", "NAME"}, {"mob", "+91****5678"}};
  }
  void Seat(Phone& p, const std::string& rid) {
    std::string key = Push(p, std::string(sch::queue::kTableEntry),
                           {{"pi", {{"userName", p.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p.uid}}},
                            {"gid", rid},
                            {"t", 1}});
    ASSERT_TRUE(Answered(p, std::string(sch::queue::kTableEntry), key));
    world.RunFor(0.2);
  }
};

TEST_F(TableRules, TableSeatsAndTermsAreTheServers) {
  Phone& host = AddPhone("host", 100);
  Phone& other = AddPhone("other", 100);
  TableTerms t;
  t.stake = 10;
  t.creator = "host";
  t.seats = 3;
  server.private_rooms()->CreateTable("T1", t);
  world.RunFor(0.3);
  Seat(host, "T1");
  std::string path = sch::PrivateRoomPath("T1");
  Json room = Read(path);

  // A seat appended by the client itself, without the entry request: denied.
  Json seated = room;
  seated["players"].push_back({{"userName", "o"}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", "other"}});
  EXPECT_NE(Write(other, path, seated), "");
  // The terms: never the client's, neither changed nor set on a new room.
  EXPECT_NE(Write(host, path + "/tbl/a", 1), "");
  Json changed = room;
  changed["tbl"]["a"] = 1;
  EXPECT_NE(Write(host, path, changed), "");
  Json fresh = {{"gameRoomId", "T2"}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", false}};
  Json with_terms = fresh;
  with_terms["tbl"] = t.ToJson();
  EXPECT_NE(Write(other, sch::PrivateRoomPath("T2"), with_terms), "");
  EXPECT_EQ(Write(other, sch::PrivateRoomPath("T2"), fresh), "");  // a plain private room still may be made
  // The seat node: only the seated player's own.
  EXPECT_EQ(Write(host, path + "/game_play/R/dRl", Json::object({{"1", 6}})), "");
  EXPECT_NE(Write(other, path + "/game_play/R/dRl", Json::object({{"1", 6}})), "");
  // A seated player gives its own seat up; nobody else's.
  Seat(other, "T1");
  room = Read(path);
  Json without_host = room;
  without_host["players"].erase(0);
  EXPECT_NE(Write(other, path, without_host), "");
  Json without_other = room;
  without_other["players"].erase(1);
  EXPECT_EQ(Write(other, path, without_other), "");
}

TEST_F(TableRules, OffersAreWrittenByTheirAuthorAndAdminMessagesByTheServer) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  std::string list = sch::ChatMessagesPath("0_100");
  EXPECT_EQ(Write(a, list + "/k1", Offer("ua")), "");
  struct Case {
    const char* what;
    std::string key;
    Json value;
  };
  Json admin = Offer("ua");
  admin["type"] = 2;
  Json extra = Offer("ua");
  extra["gameRoomId"] = "T9";
  Json too_many_tokens = Offer("ua", 10, 5);
  Json no_stake = Offer("ua", 0);
  for (const Case& c : std::vector<Case>{{"another author", "k2", Offer("ub")},
                                         {"an admin message", "k3", admin},
                                         {"a member of the server's messages", "k4", extra},
                                         {"five tokens", "k5", too_many_tokens},
                                         {"no stake", "k6", no_stake},
                                         {"over an existing offer", "k1", Offer("ua", 20)}})
    EXPECT_NE(Write(a, list + "/" + c.key, c.value), "") << c.what;
  EXPECT_NE(Write(b, list + "/k1", nullptr), "") << "another's offer removed";
  EXPECT_NE(Write(a, list, nullptr), "") << "the list removed";
  EXPECT_NE(Write(a, std::string(sch::kOfferClaims) + "/0_100/k1", Json::object({{"r", "x"}})), "") << "a claim";
  // Signed-in users read the room.
  std::optional<Json> seen;
  b.db.Ref(list).GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
    EXPECT_FALSE(e);
    seen = s.Value();
  });
  world.RunUntil([&] { return seen.has_value(); }, 2);
  ASSERT_TRUE(seen && seen->contains("k1"));
}

}  // namespace
}  // namespace kv::server::testing
