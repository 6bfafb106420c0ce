// The return record a phone keeps while a match is in play, and what a stored record
// meets in the room node when the phone starts again.
#include <gtest/gtest.h>

#include "match/match_return.h"

namespace kv::match {
namespace {

using Json = nlohmann::json;

// GREEN is the local seat here: myPlayerInfo is a copy of greenPlayerInfo, so the own record and
// the seat records agree. The refusal cases below depend on that agreement and break it one member
// at a time.
MatchContext SampleContext() {
  MatchContext c;
  c.gameRoomId = "abc";
  c.isPublicGame = true;
  c.publicGamePath = "cash_pb/two/50/room";
  c.howManyPlayers = 2;
  c.constWait = 25;
  c.gameEntryFee = 50;
  c.tokenReqToWin = 2;
  c.walletTxnID = "tx1";
  c.redPlayerInfo = {"Asha", "", "RED", "u1"};
  c.greenPlayerInfo = {"Bilal", "", "GREEN", "u2"};
  c.myPlayerInfo = c.greenPlayerInfo;
  return c;
}

TEST(MatchReturnRecord, RoundTripsAndRefusesBrokenRecords) {
  Json j = MatchReturnJson(SampleContext());
  auto r = ParseMatchReturn(j, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uid, "u2");
  // For a public game the node path is publicGamePath, a slash and gameRoomId, so the pool path
  // ending in "room" plus "abc" gives this text.
  EXPECT_EQ(r->context.RoomNodePath(), "cash_pb/two/50/room/abc");
  EXPECT_EQ(r->context.LocalColour(), ludo::Colour::Green);
  EXPECT_EQ(r->context.tokenReqToWin, 2);
  EXPECT_EQ(r->context.gameEntryFee, 50);
  EXPECT_EQ(r->context.redPlayerInfo, SampleContext().redPlayerInfo);

  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  const Case cases[] = {
      {"another kind", [](Json& x) { x["kind"] = "flappy"; }},
      {"room id with a slash", [](Json& x) { x["room"] = "../../cash_users"; }},
      {"empty room", [](Json& x) { x["room"] = ""; }},
      {"seat count 5", [](Json& x) { x["seats"] = 5; }},
      {"seat count as text", [](Json& x) { x["seats"] = "2"; }},
      {"own seat not in play", [](Json& x) { x["me"]["assignedColor"] = "BLUE"; }},
      {"own record of another user", [](Json& x) { x["me"]["userId"] = "u1"; }},
      {"no seat records", [](Json& x) { x.erase("players"); }},
      {"not an object", [](Json& x) { x = Json::array(); }},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy of the good record, so a refusal can only come from that
    // case's one change.
    Json bad = j;
    c.spoil(bad);
    std::string why;
    EXPECT_FALSE(ParseMatchReturn(bad, &why)) << c.what;
    // A refusal must also fill in the reason; the null pointer passed earlier shows that a caller
    // may leave it out.
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(MatchReturnRecord, TheRoomDecidesWhetherThePhoneGoesBackIn) {
  MatchReturn r = *ParseMatchReturn(MatchReturnJson(SampleContext()), nullptr);
  // Builds a room node that has started, with u1 and u2 seated in that order; only the game_play
  // value varies between cases.
  auto room = [](Json play) {
    return Json{{"players", Json::array({{{"userId", "u1"}}, {{"userId", "u2"}}})},
                {"game_started", true},
                {"game_play", std::move(play)}};
  };
  // Index 1 is the seat of u2, the stored uid. Giving it to u9 leaves a room that exists but no
  // longer holds this phone's player, which is judged the same as no room.
  Json otherSeat = room(Json::object());
  otherSeat["players"][1]["userId"] = "u9";
  // Here game_play is the number 0, not an object. The same value with game_started true gives
  // Resume below, so the flag alone makes the difference.
  Json notStarted = room(0);
  notStarted["game_started"] = false;
  struct Case {
    const char* what;
    Json room;
    ReturnVerdict verdict;
  };
  // The stored seat is GREEN, so an s_lv entry naming GREEN gives SeatGone while one naming RED
  // still resumes.
  const Case cases[] = {
      {"in play", room({{"G", {{"dRl", {{"1", 3}}}}}}), ReturnVerdict::Resume},
      {"started, nothing played yet", room(0), ReturnVerdict::Resume},
      {"room gone", Json(), ReturnVerdict::NoRoom},
      {"the seat is someone else's", otherSeat, ReturnVerdict::NoRoom},
      {"not started", notStarted, ReturnVerdict::NotStarted},
      {"called off", room({{"e", 1}}), ReturnVerdict::CalledOff},
      {"listed as gone", room({{"s_lv", {{"k1", "GREEN"}}}}), ReturnVerdict::SeatGone},
      {"another seat gone", room({{"s_lv", {{"k1", "RED"}}}}), ReturnVerdict::Resume},
      {"won by the other seat", room({{"win", "RED"}}), ReturnVerdict::Ended},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReturn(r, c.room), c.verdict) << c.what;
  EXPECT_NE(ReturnMessage(ReturnVerdict::CalledOff, r, Json()).find("returned"), std::string::npos);
  // The winner's colour in the text comes from the room's "win" member, so this verdict needs the
  // room value, while the other two messages are asked for with a null one.
  EXPECT_NE(ReturnMessage(ReturnVerdict::Ended, r, room({{"win", "RED"}})).find("RED won the pot"), std::string::npos);
  EXPECT_EQ(ReturnMessage(ReturnVerdict::NoRoom, r, Json()), "");
}

}  // namespace
}  // namespace kv::match
