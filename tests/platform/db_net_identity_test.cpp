// Identity over the network: a connection is whoever its sign-in token says, checked by
// the server; the access rules of the server functions see only that uid.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/db/net/net_client.h"
#include "platform/db/net/protocol.h"
#include "support/db_net_server.h"

namespace kv::testing {
namespace {

using Json = db::Json;

// A server process with the server functions and their access rules.
class DbNetIdentity : public ::testing::Test {
 protected:
  // Options is static, so it can run here while the server member is still being built.
  DbNetIdentity() : server(Options()) {}
  static DbProcessOptions Options() {
    DbProcessOptions o;
    o.functions = true;
    return o;
  }
  // SetValue completes through a callback, so this pumps the server until the callback has filled
  // the optional. If that never happens the result is kFault, which equals neither kNone nor
  // kPermissionDenied, so a caller comparing codes fails as well.
  db::Error Write(db::Database& c, const std::string& path, const Json& v) {
    std::optional<db::Error> out;
    c.Ref(path).SetValue(v, [&](const db::Error& e) { out = e; });
    EXPECT_TRUE(server.PumpUntil([&] { return out.has_value(); })) << "write of " << path << " did not complete";
    return out.value_or(db::Error{db::Error::kFault, "no completion"});
  }
  // Returns only the error and drops the snapshot, so callers learn whether a read was allowed,
  // not what it found.
  db::Error Read(db::Database& c, const std::string& path) {
    std::optional<db::Error> out;
    c.Ref(path).GetValue([&](const db::Error& e, const db::DataSnapshot&) { out = e; });
    EXPECT_TRUE(server.PumpUntil([&] { return out.has_value(); })) << "read of " << path << " did not complete";
    return out.value_or(db::Error{db::Error::kFault, "no completion"});
  }
  // A token signed with the server's key that is already over.
  std::string ExpiredToken() {
    auth::AuthSettings s;
    s.token_key = server.process().token_key();
    s.token_ttl_s = 1;
    // The clock runs five seconds behind and the token lives one second, so it ended about four
    // seconds ago. It carries a good signature, which leaves its age as the only ground for
    // refusal.
    auth::AuthService past(s, [] { return db::net::WallNowMs() - 5000; }, nullptr);
    return past.SignInAnonymously().token;
  }
  NetTestServer server;
};

TEST_F(DbNetIdentity, TheTokenDecidesWhoAConnectionIs) {
  std::string uid;
  std::string token = server.process().NewUserToken(&uid);
  std::string forged = token;
  // Swapping between A and B makes sure the character really changes. It is the second to last one
  // because the final character of unpadded base64 can hold bits that decoding ignores, and a
  // change there might leave the signature bytes equal.
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  std::string other_key_token;
  {
    auth::AuthSettings s;
    // The token made with this key is well formed and current; only the key differs from the
    // server's.
    s.token_key = "another key entirely, 32 bytes.";
    auth::AuthService elsewhere(s, [] { return db::net::WallNowMs(); }, nullptr);
    other_key_token = elsewhere.SignInAnonymously().token;
  }
  struct Case {
    const char* name;
    std::string token;
    std::string expect_uid;
  };
  // An empty expected uid means the connection stays signed out. The case that is no token at all
  // names a real uid in plain JSON, to show that a claim without a signature counts for nothing.
  const std::vector<Case> cases = {
      {"no token", "", ""},
      {"forged signature", forged, ""},
      {"signed with another key", other_key_token, ""},
      {"expired", ExpiredToken(), ""},
      {"not a token at all", "{\"uid\":\"" + uid + "\"}", ""},
      {"valid", token, uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused token still yields a usable connection, only without a uid, so the read below gets
    // an answer from the rules instead of a connection failure.
    db::Database db = server.Connect(c.token);
    EXPECT_EQ(db.AuthUid(), c.expect_uid);
    // The rules agree: a signed-in read works only for the signed-in connection.
    db::Error e = Read(db, "conf/bet_amt");
    EXPECT_EQ(e.code, c.expect_uid.empty() ? db::Error::kPermissionDenied : db::Error::kNone) << e.message;
    // The case without a token is left out because nothing was refused there, so no reason is
    // expected.
    if (c.expect_uid.empty() && !c.token.empty()) {
      EXPECT_NE(db::net::NetClientOf(db)->LastServerError(), "") << "the server says why the token was refused";
    }
    db.Close();
  }
}

TEST_F(DbNetIdentity, AValidTokenActsOnlyAsItsOwnUser) {
  std::string me, other;
  std::string token = server.process().NewUserToken(&me);
  // Only the second user's uid is needed, so the token is dropped.
  server.process().NewUserToken(&other);
  db::Database db = server.Connect(token);
  db::Database admin = server.NewAdmin();
  // An Error tests true when it holds a failure. Both balances start at 50 through the admin
  // connection, which the rules do not bind; the comparison after the refused writes relies on
  // that value.
  ASSERT_FALSE(Write(admin, "cash_users/" + other + "/d_b", 50));
  ASSERT_FALSE(Write(admin, "cash_users/" + me + "/d_b", 50));

  // Setting a uid on the client changes nothing: the server bound the token's.
  db.SetAuthUid(other);
  EXPECT_EQ(db.AuthUid(), me);

  struct Case {
    std::string path;
    Json value;
    bool allowed;
  };
  // The same value is refused under the other user's node and accepted under the user's own, so
  // the path decides and not the shape of the data.
  const Json payout = {{"ac_id", "fa"}, {"vpa", "thief@upi"}, {"c_id", "c"}};
  // The writes run in order against one database. The refused request uses k1 and the allowed one
  // k2, so neither can affect the other's result.
  const std::vector<Case> writes = {
      {"cash_users/" + other + "/wd_ac", payout, false},                       // another user's payout address
      {"cash_users/" + other + "/gm_rq/k1", {{"a", -10}, {"v", 12}}, false},  // staking another user's chips
      {"cash_users/" + other + "/p_t", "tok", false},
      {"cash_users/" + me + "/gm_rq/k1", {{"a", -10}, {"s", 1}}, false},      // answering its own request
      {"cash_users/" + me + "/d_b", 100000, false},                           // its own balance
      {"cash_users/" + me + "/wd_ac", payout, true},
      {"cash_users/" + me + "/gm_rq/k2", {{"a", -10}, {"v", 12}}, true},
      {"cash_users/" + me + "/p_t", "tok", true},
  };
  for (const auto& w : writes) {
    db::Error e = Write(db, w.path, w.value);
    EXPECT_EQ(e.code, w.allowed ? db::Error::kNone : db::Error::kPermissionDenied) << w.path << ": " << e.message;
  }
  EXPECT_EQ(Read(db, "cash_users/" + other).code, db::Error::kPermissionDenied);
  EXPECT_EQ(Read(db, "cash_users/" + me).code, db::Error::kNone);
  std::optional<Json> other_after;
  // The admin reads this node because the user's connection may not. Comparing the whole node also
  // reveals a stray wd_ac, gm_rq or p_t child, not just a changed balance.
  admin.Ref("cash_users/" + other).GetValue([&](const db::Error&, const db::DataSnapshot& s) { other_after = s.Value(); });
  ASSERT_TRUE(server.PumpUntil([&] { return other_after.has_value(); }));
  EXPECT_EQ(*other_after, (Json{{"d_b", 50}}));  // untouched

  // A listener on another user's node is refused once and not kept.
  std::vector<db::Error::Code> heard;
  db.Ref("cash_users/" + other).OnValue([&](const db::Error& e, const db::DataSnapshot&) { heard.push_back(e.code); });
  ASSERT_TRUE(server.PumpUntil([&] { return !heard.empty(); }));
  // This changes the node after the refusal. Had the listener been kept, the new value would add a
  // second entry to heard and break the exact comparison below.
  Write(admin, "cash_users/" + other + "/d_b", 60);
  server.Pump();
  EXPECT_EQ(heard, std::vector<db::Error::Code>{db::Error::kPermissionDenied});
}

TEST_F(DbNetIdentity, AWrongAdminKeyIsRefusedAndTheRightOneSkipsTheRules) {
  // This connection is not waited for, because it is never accepted; the test waits for the
  // server's error text instead.
  db::Database wrong = server.Connect("", "not the key at all, but long enough", nullptr, /*wait=*/false);
  auto c = db::net::NetClientOf(wrong);
  ASSERT_TRUE(server.PumpUntil([&] { return c->LastServerError().find("admin key") != std::string::npos; }))
      << c->LastServerError();
  EXPECT_FALSE(c->Connected());
  db::Database admin = server.NewAdmin();
  EXPECT_EQ(Read(admin, "cash_users").code, db::Error::kNone);
}

TEST_F(DbNetIdentity, AnExpiringTokenEndsTheConnectionWithAClearError) {
  auth::AuthSettings s;
  // Using the server's own key makes the token acceptable at first, so the connection starts
  // signed in and loses that state only through time.
  s.token_key = server.process().token_key();
  s.token_ttl_s = 1;
  auth::AuthService short_lived(s, [] { return db::net::WallNowMs(); }, nullptr);
  auto signed_in = short_lived.SignInAnonymously();
  db::Database db = server.Connect(signed_in.token);
  ASSERT_EQ(db.AuthUid(), signed_in.user.uid);
  std::vector<Json> connected;
  // Records each change of the connection state: true at the start, false when the server ends the
  // connection, true after the client returns. Waiting for three entries keeps the checks below
  // from running before the drop has been seen.
  db.Ref(".info/connected").OnValue([&](const db::Error&, const db::DataSnapshot& snap) { connected.push_back(snap.Value()); });
  auto c = db::net::NetClientOf(db);
  ASSERT_TRUE(server.PumpUntil([&] { return c->LastServerError().find("expired") != std::string::npos; }, 5000))
      << c->LastServerError();
  // It comes back signed out: the expired token no longer counts.
  ASSERT_TRUE(server.PumpUntil([&] { return c->Connected() && connected.size() >= 3; }, 5000));
  EXPECT_EQ(db.AuthUid(), "");
  EXPECT_EQ(connected, (std::vector<Json>{true, false, true}));
  // The same read succeeds with a valid token in the first test, so the refusal shows that the
  // rules also see the connection as signed out.
  EXPECT_EQ(Read(db, "conf/bet_amt").code, db::Error::kPermissionDenied);
}

}  // namespace
}  // namespace kv::testing
