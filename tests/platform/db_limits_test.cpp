// The embedded store's write limits: what one write may carry, measured as the
// connection hands it over, and what a write over them does (nothing, but fail).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/db/embedded.h"
#include "platform/db/tree.h"
#include "support/db_embedded_server.h"

namespace kv::db {
namespace {

// dump() serves as the reference, so text_bytes must equal the length of the compact text byte for
// byte, with escapes, separators and brackets included. Both bounds are SIZE_MAX here, so no bound
// can end a count early.
TEST(DbValueSize, IsTheLengthOfTheCompactJsonTextAndTheLeafCount) {
  struct Case {
    Json value;
    // Null, an empty object and an empty array count as one leaf each, not zero. In the last case
    // a gives 1, b gives 3 (1, 2 and the null under c), the quoted key 1 and the empty e 1, which
    // makes 6.
    size_t leaves;
  };
  const std::vector<Case> cases = {
      {Json(), 1},
      {true, 1},
      {false, 1},
      {0, 1},
      {-1234567890123, 1},
      {Json(INT64_MIN), 1},
      {Json(UINT64_MAX), 1},
      {1.5, 1},
      {-0.001, 1},
      {"plain", 1},
      {"quote \" backslash \\ line \n tab \t bell \x07 unit \x1f del \x7f", 1},
      {"\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e", 1},  // counted in UTF-8 bytes
      {Json::object(), 1},
      {Json::array(), 1},
      {Json{{"a", 1}, {"b", {1, 2, {{"c", nullptr}}}}, {"k\"y", "v"}, {"e", Json::object()}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    tree::ValueSize size;
    EXPECT_TRUE(tree::AddValueSize(c.value, SIZE_MAX, SIZE_MAX, size));
    EXPECT_EQ(size.text_bytes, c.value.dump().size());
    EXPECT_EQ(size.leaves, c.leaves);
  }
}

TEST(DbValueSize, StopsCountingJustPastABound) {
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back(i);
  tree::ValueSize size;
  // The second argument bounds the text bytes, the third the leaves. Counting ends at the leaf
  // that crosses the bound, so the total is 101 and not 100000: an oversized value costs little to
  // refuse.
  EXPECT_FALSE(tree::AddValueSize(many, SIZE_MAX, 100, size));
  EXPECT_EQ(size.leaves, 101u);

  tree::ValueSize quotes, short_text;
  // Each quote is escaped to two bytes, so the full text would be 2002 bytes. Only "more than 10"
  // is checked, which leaves open how far past the bound a string's count may run.
  EXPECT_FALSE(tree::AddValueSize(Json(std::string(1000, '"')), 10, SIZE_MAX, quotes));
  EXPECT_GT(quotes.text_bytes, 10u);
  // Eight letters and two quotes make exactly 10 bytes: a value equal to the bound still passes.
  EXPECT_TRUE(tree::AddValueSize(Json(std::string(8, 'x')), 10, SIZE_MAX, short_text));
}

// Small limits, so that a case sits exactly at a limit or one past it.
class DbLimits : public ::testing::Test {
 protected:
  // Each pair is text bytes, then leaves. The connections are fixture members and so already exist
  // when these limits are set.
  void SetUp() override {
    StoreLimits l;
    l.client = {64, 5};
    l.admin = {256, 20};
    server.store().SetLimits(l);
  }

  using Write = std::function<void(Database&, Completion)>;
  Error Run(Database& db, const Write& write) {
    std::optional<Error> out;
    write(db, [&](const Error& e) { out = e; });
    server.Pump();
    return out.value_or(Error{Error::kFault, "no completion"});
  }
  static Write Set(const std::string& path, Json v) {
    return [path, v](Database& db, Completion done) { db.Ref(path).SetValue(v, std::move(done)); };
  }
  static Write Update(const std::string& path, Json v) {
    return [path, v](Database& db, Completion done) { db.Ref(path).UpdateChildren(v, std::move(done)); };
  }
  // The transaction function ignores the current value and returns v, so the size of the result
  // decides the outcome. The committed flag and the snapshot are dropped to fit the one-argument
  // Completion.
  static Write Txn(const std::string& path, Json v) {
    return [path, v](Database& db, Completion done) {
      db.Ref(path).RunTransaction([v](const Json&) -> std::optional<Json> { return v; },
                                  [done](const Error& e, bool, const DataSnapshot&) { done(e); });
    };
  }
  // Text(64) holds 62 letters. text_bytes must be at least 2, or the unsigned subtraction wraps
  // around.
  static Json Text(size_t text_bytes) { return std::string(text_bytes - 2, 'x'); }  // with its quotes
  // The numbers stay short so that only the leaf limit is at stake: Leaves(6) is 13 bytes of text,
  // far below the client's 64.
  static Json Leaves(int n) {
    Json a = Json::array();
    for (int i = 1; i <= n; ++i) a.push_back(i);
    return a;
  }

  // Declared before the connections, so it is constructed first and destroyed last.
  kv::testing::EmbeddedTestServer server;
  Database admin = server.NewAdmin();
  Database client = server.NewClient();
};

TEST_F(DbLimits, AWriteAtALimitPassesAndOnePastItIsRefusedWithNothingWritten) {
  struct Case {
    const char* what;
    bool admin;
    Write write;
    bool allowed;
  };
  // With escapes and outer quotes, 31 quotes take 31 * 2 + 2 = 64 bytes and 32 take 66.
  Json quotes31 = std::string(31, '"'), quotes32 = std::string(32, '"');
  // an update's object {"w":…} adds 6 bytes around its value
  const std::vector<Case> cases = {
      {"text at the limit", false, Set("w", Text(64)), true},
      {"text one byte past", false, Set("w", Text(65)), false},
      {"escapes count", false, Set("w", quotes31), true},
      {"escapes count, past", false, Set("w", quotes32), false},
      {"leaves at the limit", false, Set("w", Leaves(5)), true},
      {"one leaf past", false, Set("w", Leaves(6)), false},
      {"nested leaves past", false, Set("w", {{"a", {{"b", Leaves(3)}}}, {"c", Leaves(3)}}), false},
      {"update: paths count", false, Update("", {{"w", Text(64 - 6)}}), true},
      {"update: paths count, past", false, Update("", {{"w", Text(64 - 5)}}), false},
      {"update: leaves of every path", false, Update("w", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}), true},
      {"update: leaves of every path, past", false,
       Update("w", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}}), false},
      {"transaction result at the limit", false, Txn("w", Leaves(5)), true},
      {"transaction result past", false, Txn("w", Leaves(6)), false},
      {"admin: past the app's limits", true, Set("w", Leaves(20)), true},
      {"admin: at its own text limit", true, Set("w", Text(256)), true},
      {"admin: past its own limits", true, Set("w", Leaves(21)), false},
      {"admin: transaction past its own limits", true, Txn("w", Text(257)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes only at or below "w", so replacing "w" clears what the case before it
    // left. The root comparison for refused writes depends on this.
    Error reset = Run(admin, Set("w", "before"));
    ASSERT_FALSE(reset) << reset.message;
    Error e = Run(c.admin ? admin : client, c.write);
    if (c.allowed) {
      EXPECT_FALSE(e) << e.message;
      EXPECT_NE(server.store().Read("w"), "before");
    } else {
      EXPECT_EQ(e.code, Error::kTooLarge);
      EXPECT_NE(e.message.find("too large"), std::string::npos) << e.message;
      // Reads the root, not just "w", so a stray write at any other path would show too.
      EXPECT_EQ(server.store().Read(""), (Json{{"w", "before"}}));
    }
  }
}

TEST_F(DbLimits, ARefusedWriteLosesNothingElseOfItsConnection) {
  Json heard;
  client.Ref("w").OnValue([&](const Error&, const DataSnapshot& s) { heard = s.Value(); });
  // While offline, the two small writes stay queued and unanswered, so the first pump can deliver
  // only the refusal.
  client.SetOffline(true);
  std::vector<Error::Code> codes;
  auto note = [&](const Error& e) { codes.push_back(e.code); };
  client.Ref("w/a").SetValue(1, note);
  client.Ref("w/big").SetValue(Leaves(6), note);  // refused at once, while the others wait
  client.Ref("w/b").SetValue(2, note);
  server.Pump();
  EXPECT_EQ(codes, (std::vector<Error::Code>{Error::kTooLarge}));
  EXPECT_TRUE(server.store().Read("w").is_null());
  client.SetOffline(false);
  server.Pump();
  EXPECT_EQ(codes, (std::vector<Error::Code>{Error::kTooLarge, Error::kNone, Error::kNone}));
  EXPECT_EQ(server.store().Read("w"), (Json{{"a", 1}, {"b", 2}}));
  // The listener must end on the stored tree, with no trace of the refused "w/big" left in the
  // client's own view.
  EXPECT_EQ(heard, server.store().Read("w"));
  // a delete carries no data: always within the limits
  EXPECT_FALSE(Run(client, Set("w", nullptr)));
  EXPECT_TRUE(server.store().Read("w").is_null());
}

TEST(DbLimitsDefaults, HugeTextsAndListsAreRefusedWhileEverydayWritesPass) {
  kv::testing::EmbeddedTestServer server;
  Database client = server.NewClient();
  // Read from the store instead of written out as numbers, so the boundary checks below follow the
  // defaults if they change.
  const StoreLimits limits = server.store().Limits();
  auto write = [&](const std::string& path, const Json& v) {
    std::optional<Error> out;
    client.Ref(path).SetValue(v, [&](const Error& e) { out = e; });
    server.Pump();
    return out.value_or(Error{Error::kFault, "no completion"});
  };
  const Json fifty_mb = std::string(50u << 20, 'x');
  // Repeated on one connection, which must still accept the writes at the limit further down.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(write("blob/" + std::to_string(i), fifty_mb).code, Error::kTooLarge);
  Json million = Json::array();
  for (int i = 0; i < 1000000; ++i) million.push_back(i);
  EXPECT_EQ(write("list", million).code, Error::kTooLarge);
  EXPECT_TRUE(server.store().Read("").empty());

  // Two bytes are left for the quotes, so the text is exactly at the limit.
  EXPECT_FALSE(write("blob/0", std::string(limits.client.max_text_bytes - 2, 'x')));
  Json leaves = Json::array();
  // The list must also fit the text limit, as each number costs its digits and a comma. Defaults
  // with many leaves but little text would fail here.
  for (size_t i = 0; i < limits.client.max_leaves; ++i) leaves.push_back(static_cast<int64_t>(i));
  EXPECT_FALSE(write("list", leaves));
  EXPECT_EQ(server.store().Read("list").size(), limits.client.max_leaves);
  // the server functions' connections may write more than any phone
  EXPECT_GT(limits.admin.max_text_bytes, limits.client.max_text_bytes);
  EXPECT_GT(limits.admin.max_leaves, limits.client.max_leaves);
}

}  // namespace
}  // namespace kv::db
