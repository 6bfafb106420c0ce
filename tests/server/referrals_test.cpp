// A new user's referral code credits the referrer once, through the server's money rules,
// with every user known from the sign-in service's user table rather than from what a
// phone wrote.
#include <gtest/gtest.h>

#include "server/referrals.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace ref = schema::referral;

// The tests share one list of people, which stands in for the sign-in service's user table. A
// phone is added by uid, while its number and name reach the server only through the directory
// lookups over that list.
class ReferralWorld : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    // The number of uref gives the code 9876543210. Two entries share a number on purpose and
    // uguest has none, which sets up the duplicate and no-number refusals.
    people = {{"uref", "+919876543210", "Asha"}, {"unew", "+911112223334", "Ravi"},
              {"utwin", "+911112223334", "Ravi again"}, {"uguest", "", "Guest"}};
    server.SetUserDirectory(Directory());
    admin = db::ConnectAdmin(world, *store);
  }

  // Both lookups capture this and search people at each call, so a user pushed after SetUp is
  // found without setting the directory again. The fixture must outlive the lookups it hands to
  // the server.
  UserDirectory Directory() {
    UserDirectory d;
    d.by_uid = [this](const std::string& uid) -> std::optional<DirectoryEntry> {
      for (const auto& p : people)
        if (p.uid == uid) return p;
      return std::nullopt;
    };
    d.by_code = [this](const std::string& code) -> std::optional<DirectoryEntry> {
      // The first match wins: 1112223334 gives unew, as utwin comes later in the list.
      for (const auto& p : people)
        if (ReferralCodeOf(p.phone) == code) return p;
      return std::nullopt;
    };
    return d;
  }

  // The wallet's write for a new user; true when the server has finished with it.
  bool Enter(Phone& p, const std::string& code) {
    p.db.Ref(schema::UserMember(p.uid, schema::user::kEnteredReferral)).SetValue(code);
    return Finished(p);
  }
  // Waits for either end state, p (paid) or x (refused), so true alone does not mean credited and
  // the tests check st themselves. A record not yet written counts as an empty state and the wait
  // goes on.
  bool Finished(Phone& p) {
    return world.RunUntil([&] {
      Json r = Record(p);
      std::string st = r.is_object() ? r.value("st", "") : "";
      return st == "p" || st == "x";
    }, 5);
  }
  Json Record(Phone& p) { return Read(schema::Path({schema::kUsers, p.uid, schema::user::kServerKept, schema::user_sv::kReferral})); }
  Json Table(const std::string& code) { return Read(schema::Join(schema::kReferrals, code)); }

  std::vector<DirectoryEntry> people;
  // Holds no connection until SetUp makes one, once the base fixture is up.
  db::Database admin{nullptr};
};

TEST_F(ReferralWorld, ANewUserCreditsItsReferrerOnceWithARecordAndAnEntry) {
  AddPhone("uref");
  Phone& fresh = AddPhone("unew");
  ASSERT_TRUE(Enter(fresh, "9876543210"));
  EXPECT_EQ(Record(fresh)["st"], "p");
  Json t = Table("9876543210");
  EXPECT_EQ(t[ref::kBalance], 10);
  EXPECT_EQ(t[ref::kTotal], 10);
  // The referrer's entries are keyed by the referred user's own code, here the number of unew
  // without +91.
  Json entry = t[ref::kReferred]["1112223334"];
  EXPECT_EQ(entry[ref::kName], "Ravi");
  EXPECT_EQ(entry[ref::kMobile], "1112223334");
  EXPECT_EQ(entry[ref::kGamesPlayed], "0");
  EXPECT_TRUE(entry[ref::kTime].is_number());
  std::string tid = Record(fresh)["tid"];
  // Finished waits for the referral's state alone, so the world runs a little longer before the
  // transaction record is read.
  world.RunFor(0.2);
  Json txn = Read(schema::TransactionPath(tid));
  EXPECT_EQ(txn[schema::txn::kUser], "uref");
  EXPECT_EQ(txn[schema::txn::kAmount], 10);
  EXPECT_EQ(txn[schema::txn::kType], "RF");
  ExpectReconciled();

  // The same user's code written again (past the phone rules, by a hostile operator
  // tool or a replayed log) credits nothing more.
  admin.Ref(schema::UserMember("unew", schema::user::kEnteredReferral)).SetValue("9876543210");
  // A fixed run is needed here: the record already says p, so Finished would return at once and
  // prove nothing.
  world.RunFor(1);
  EXPECT_EQ(Table("9876543210")[ref::kBalance], 10);

  // Another account holding the same number is the same person: refused.
  Phone& twin = AddPhone("utwin");
  ASSERT_TRUE(Enter(twin, "9876543210"));
  EXPECT_EQ(Record(twin)["st"], "x");
  EXPECT_EQ(Table("9876543210")[ref::kTotal], 10);
  ExpectReconciled();
}

TEST_F(ReferralWorld, RefusedReferralsCreditNothing) {
  struct Case {
    const char* uid;
    const char* code;
    const char* why;
  };
  people.push_back({"uself", "+915556667778", "Self"});
  // Each case breaks one rule. The guest enters a code that does exist, so only its missing number
  // can be the reason for the refusal.
  const Case cases[] = {
      {"uself", "5556667778", "a user cannot refer itself"},
      {"unew", "4444444444", "no user has this referral code"},
      {"uguest", "9876543210", "only a user with a phone number can be referred"},
  };
  AddPhone("uref");
  for (const auto& c : cases) {
    Phone& p = AddPhone(c.uid);
    ASSERT_TRUE(Enter(p, c.code)) << c.uid;
    EXPECT_EQ(Record(p)["st"], "x") << c.uid;
    EXPECT_EQ(Record(p)["why"], c.why) << c.uid;
    EXPECT_TRUE(Table(c.code).is_null()) << c.uid;
  }
  EXPECT_TRUE(Table("9876543210").is_null());
  ExpectReconciled();
}

// Stops the server after one commit and then after two, with a new user and number each time so
// the second pass is not refused as a duplicate.
TEST_F(ReferralWorld, AReferralInterruptedBetweenItsStepsIsPaidOnceAfterTheRestart) {
  for (int crash_after : {1, 2}) {
    SCOPED_TRACE(crash_after);
    std::string uid = "unew" + std::to_string(crash_after);
    people.push_back({uid, "+91222333444" + std::to_string(crash_after), "N"});
    AddPhone("uref");
    Phone& p = AddPhone(uid);
    server.CrashAfterCommits(crash_after);
    p.db.Ref(schema::UserMember(uid, schema::user::kEnteredReferral)).SetValue("9876543210");
    // Enter is not used, as the server goes down before it finishes. The check below shows that
    // the crash really took place.
    world.RunFor(1);
    EXPECT_FALSE(server.Running());
    server.Restart();
    // The phone writes nothing more, so the restarted server has to pick the referral up from what
    // is stored.
    ASSERT_TRUE(Finished(p));
    EXPECT_EQ(Record(p)["st"], "p");
    world.RunFor(0.3);
  }
  // Two referrals at 10 each make 20; a step paid twice would show as more, a lost one as less.
  EXPECT_EQ(Table("9876543210")[ref::kTotal], 20);
  EXPECT_EQ(Table("9876543210")[ref::kReferred].size(), 2u);
  ExpectReconciled();
}

TEST_F(ReferralWorld, WithoutADirectoryAReferralWaitsAndIsPaidWhenOneIsSet) {
  server.SetUserDirectory(UserDirectory{});
  AddPhone("uref");
  Phone& p = AddPhone("unew");
  p.db.Ref(schema::UserMember("unew", schema::user::kEnteredReferral)).SetValue("9876543210");
  world.RunFor(1);
  // No record at all, rather than a refusal, is what leaves the referral open to be paid later.
  EXPECT_TRUE(Record(p).is_null());
  EXPECT_TRUE(server.Log().Contains("referral of unew waits: no user directory"));
  server.SetUserDirectory(Directory());
  ASSERT_TRUE(Finished(p));
  EXPECT_EQ(Table("9876543210")[ref::kBalance], 10);
}

// The games played that the referrer sees are the referred user's matches the server
// counted: the ones before the referral was paid, and each one after.
TEST_F(ReferralWorld, TheReferrersEntryShowsTheMatchesTheReferredUserPlayed) {
  // With no directory the referral stays unpaid through the first match, which gives the count
  // something to catch up on.
  server.SetUserDirectory(UserDirectory{});
  Phone& referrer = AddPhone("uref", 100);
  Phone& fresh = AddPhone("unew", 100);
  fresh.db.Ref(schema::UserMember("unew", schema::user::kEnteredReferral)).SetValue("9876543210");
  auto play = [&](const std::string& rid) {
    Match m = StartPublicMatch({&referrer, &fresh}, 10, rid);
    auto sim = Play(m, 3);
    // A failed ASSERT leaves only this lambda, not the test, so the steps after play still run.
    ASSERT_TRUE(sim.decided) << sim.stopReason;
    // The pot is two stakes of 10.
    ClaimWin(m, sim, 20);
    world.RunFor(0.5);
  };
  auto games = [&] { return Table("9876543210")[ref::kReferred]["1112223334"][ref::kGamesPlayed]; };
  play("0123456789abcdef0123456789abcd21");
  server.SetUserDirectory(Directory());
  ASSERT_TRUE(Finished(fresh));
  world.RunFor(0.3);
  // The count is kept as text, so it is compared with a string.
  EXPECT_EQ(games(), "1");
  play("0123456789abcdef0123456789abcd22");
  EXPECT_EQ(games(), "2");
  // The phones cannot set it themselves.
  bool refused = false;
  // This goes through the referrer's own connection, so the access rules apply even to the user
  // whose table it is.
  referrer.db.Ref(schema::Path({schema::kReferrals, "9876543210", ref::kReferred, "1112223334", ref::kGamesPlayed}))
      .SetValue("99", [&](const db::Error& e) { refused = bool(e); });
  world.RunFor(0.2);
  EXPECT_TRUE(refused);
  EXPECT_EQ(games(), "2");
  ExpectReconciled();
}

// A code needs exactly ten digits after +91; nine digits, letters or an empty number give an empty
// code.
TEST(ReferralCode, IsTheNumberWithoutItsPrefix) {
  EXPECT_EQ(ReferralCodeOf("+919876543210"), "9876543210");
  EXPECT_EQ(ReferralCodeOf("+91987654321"), "");
  EXPECT_EQ(ReferralCodeOf(""), "");
  EXPECT_EQ(ReferralCodeOf("+91abcdefghij"), "");
  EXPECT_TRUE(IsReferralCode("0123456789"));
  EXPECT_FALSE(IsReferralCode("012345678"));
}

}  // namespace
}  // namespace kv::server::testing
