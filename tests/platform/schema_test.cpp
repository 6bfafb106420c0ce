// The database layout as stored: phones already in use and stored data rely on these exact
// paths and member names, so a renamed constant is a fault this table catches.
#include <gtest/gtest.h>

#include <string>

#include "platform/schema.h"

namespace kv::schema {
namespace {

// The expected side is spelled out in literals and never built from the constants, otherwise a
// changed constant would change both sides and still pass.
TEST(Schema, BuildersGiveTheStoredPaths) {
  struct Case {
    std::string built, stored;
  };
  // PoolPath writes the player count as a word and the second number in digits, so (2, 10) gives
  // cash_pb/two/10. Path puts a slash only between parts: one part stands alone and an empty list
  // gives an empty string.
  const Case cases[] = {
      {UserPath("u1"), "cash_users/u1"},
      {UserMember("u1", user::kChips), "cash_users/u1/d_b"},
      {UserMember("u1", user::kWinnings), "cash_users/u1/w_b"},
      {QueuePath("u1", queue::kStake), "cash_users/u1/gm_rq"},
      {QueuePath("u1", queue::kTableEntry), "cash_users/u1/enterGm_rq_v2"},
      {TransactionPath("t1"), "wa_txn/t1"},
      {ConfPath(conf::kStakes), "conf/bet_amt"},
      {PoolPath(2, 10), "cash_pb/two/10"},
      {PoolPath(4, 250), "cash_pb/four/250"},
      {Join(PoolPath(2, 10), kPoolMatch), "cash_pb/two/10/match"},
      {PublicRoomsPath(4, 10), "cash_pb/four/10/room"},
      {PrivateRoomPath("r1"), "pvt/rooms/r1"},
      {RoomCodePath("ABC123"), "pvt/rc/ABC123"},
      {Path({kUsers, "u1", user::kServerKept, user_sv::kOutbox, "t1"}), "cash_users/u1/sv/ob/t1"},
      {Path({kConf, conf::kCheckout, conf::kCheckoutKeyId}), "conf/p_c/r_k"},
      {Path({kServerState, srv::kRooms, "k"}), "srv/rooms/k"},
      {Path({"a"}), "a"},
      {Path({}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.stored);
}

// These are single member names, not paths, so they are compared directly without a builder.
TEST(Schema, QueueAndRequestMembersKeepTheirStoredNames) {
  struct Case {
    // Views compare by content, so a constant matches its literal wherever either is stored.
    std::string_view name, stored;
  };
  // kOldTableEntry is enterGm_rq, while kTableEntry in the path table above ends in _v2. They are
  // two separate queues, and swapping them would send entries to the wrong one.
  const Case cases[] = {
      {queue::kConvert, "c_rq"},  {queue::kDeposit, "pg_t"},   {queue::kWithdraw, "wd_rq"},
      {queue::kWin, "w_rq"},      {queue::kRefund, "ref_rq"},  {queue::kOldTableEntry, "enterGm_rq"},
      {req::kStatus, "s"},        {req::kTxn, "tid"},          {req::kAmount, "a"},
      {req::kGame, "gid"},        {req::kPlayer, "pi"},        {req::kOrder, "oid"},
      {req::kFundAccount, "fid"}, {player::kUserId, "userId"}, {room::kStarted, "game_started"},
      {txn::kUser, "u_id"},       {kPoolCounter, "ctr"},       {play::kJoined, "j"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, c.stored);
}

}  // namespace
}  // namespace kv::schema
