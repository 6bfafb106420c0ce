/*
 * Runs two client connections against one fresh server per test and checks what reads, writes,
 * queries, transactions, listeners and injected faults do as seen from both sides. The usual path
 * is to write through one client, let the server deliver, then compare what the other client read
 * or heard. Callbacks only record into locals, so Pump() or Advance() has to run before those
 * locals are checked. Set() and ReadValue() pump by themselves, which is why listener logs can be
 * checked straight after them. Expected values are exact where the behaviour is fixed and ranges
 * or minimum counts where backends may differ.
 */
#pragma once
// Behaviour every database backend must show, written against the client API only.
//
// Use: include this header in exactly ONE .cpp of a test binary and instantiate it with
// a factory for the backend:
//
//   INSTANTIATE_TEST_SUITE_P(Embedded, DbConformance,
//                            ::testing::Values(kv::testing::DbServerFactory{[] { return MakeX(); }}));
//
// The factory creates a fresh "server" (an empty tree) on which client and admin
// connections are opened; Pump() delivers everything due now, Advance() moves the
// clock. Clients may start with an unauthenticated uid; the suite sets no rules.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "support/db_test_server.h"

namespace kv::testing {

// googletest builds a new fixture for every test and every factory, so tests share no tree and may
// reuse paths such as "room". Members are destroyed in reverse order of declaration, so both
// clients go before the server that made them; keep server declared first.
class DbConformance : public ::testing::TestWithParam<DbServerFactory> {
 protected:
  using Json = db::Json;
  // Both clients come from the same server and therefore see one tree. The index pointers let a
  // test tell the clients apart later, as when RunningMain() is compared with b_index.
  void SetUp() override {
    server = GetParam().make();
    a = server->NewClient(&a_index);
    b = server->NewClient(&b_index);
  }

  // Reads path once through client c and pumps until the answer came.
  Json ReadValue(db::Database& c, const std::string& path) {
    // The optional separates "no answer yet" from an answer of null, which is a valid result for
    // an absent path.
    std::optional<Json> out;
    c.Ref(path).GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
      EXPECT_FALSE(e) << e.message;
      out = s.Value();
    });
    // The callback writes into this frame, so the answer must arrive within this one Pump(). Call
    // this with a client that is online and has no latency set; the fault tests read through b
    // while a is slowed.
    server->Pump();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_TRUE(out.has_value()) << "read of " << path << " did not complete";
    return out.value_or(Json());
  }
  // Writes and pumps, then hands back the error given to the completion. An Error converts to true
  // when something went wrong, so ASSERT_FALSE(Set(...)) reads as "the write succeeded". The pump
  // also delivers the listener events the write caused.
  db::Error Set(db::Database& c, const std::string& path, const Json& v) {
    std::optional<db::Error> out;
    c.Ref(path).SetValue(v, [&](const db::Error& e) { out = e; });
    server->Pump();
    EXPECT_TRUE(out.has_value()) << "write of " << path << " did not complete";
    // A write that never completed is returned as an error, so callers that assert success stop
    // there instead of going on with a missing value.
    return out.value_or(db::Error{db::Error::kFault, "no completion"});
  }

  std::unique_ptr<DbTestServer> server;
  db::Database a{nullptr};
  db::Database b{nullptr};
  int a_index = -1;
  int b_index = -1;
};

// ------------------------------------------------------------------ values

TEST_P(DbConformance, SetThenReadBackKeepsTypesAndInt64) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double can't hold: passing through
  // a double would turn it into 9007199254740992. The two int64 limits check the ends of the range
  // in the same way.
  Json v = {{"s", "text"}, {"t", true}, {"f", false}, {"d", 1.5}, {"i", 42},
            {"big", int64_t{9007199254740993}}, {"min", INT64_MIN}, {"max", INT64_MAX},
            {"nested", {{"x", {{"y", -7}}}}}};
  ASSERT_FALSE(Set(a, "vals/one", v));
  Json got = ReadValue(b, "vals/one");
  EXPECT_EQ(got, v);
  // The equality above is not enough: the JSON library compares an integer with a float by
  // converting to floating point, so a value stored as a double could still compare equal. The
  // type has to be checked separately.
  EXPECT_TRUE(got["big"].is_number_integer());
  EXPECT_EQ(got["big"].get<int64_t>(), int64_t{9007199254740993});
  EXPECT_EQ(got["max"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(ReadValue(b, "vals/one/nested/x/y"), -7);
  // Reading an absent path is not an error; ReadValue() would fail on one. It gives null.
  EXPECT_EQ(ReadValue(b, "vals/missing"), Json());

  std::string raw;
  a.Ref("vals/one/nested").GetValue([&](const db::Error&, const db::DataSnapshot& s) { raw = s.GetRawJsonValue(); });
  server->Pump();
  // The raw text is parsed before comparing, so a backend is free in its spacing and key order.
  EXPECT_EQ(Json::parse(raw), v["nested"]);
}

// Null and empty containers both mean "nothing here", so a node exists only while some leaf below
// it has a value.
TEST_P(DbConformance, NullDeletesAndEmptyObjectsAreNeverStored) {
  ASSERT_FALSE(Set(a, "n/a/b/c", 1));
  EXPECT_EQ(ReadValue(a, "n"), (Json{{"a", {{"b", {{"c", 1}}}}}}));  // parents created
  ASSERT_FALSE(Set(a, "n/a/b/c", nullptr));
  EXPECT_EQ(ReadValue(a, "n"), Json());  // emptied parents are gone too
  ASSERT_FALSE(Set(a, "n/e", Json::object()));
  EXPECT_EQ(ReadValue(a, "n/e"), Json());
  // g, h and i all vanish, while k keeps the parent n/f alive.
  ASSERT_FALSE(Set(a, "n/f", {{"g", Json::object()}, {"h", nullptr}, {"i", Json::array()}, {"k", 2}}));
  EXPECT_EQ(ReadValue(a, "n/f"), (Json{{"k", 2}}));
  std::optional<bool> exists;
  a.Ref("n/f/g").GetValue([&](const db::Error&, const db::DataSnapshot& s) { exists = s.Exists(); });
  server->Pump();
  // An empty optional is not equal to false, so this also fails when the callback never ran.
  EXPECT_EQ(exists, false);
  // n/f was the last child of n, so removing it makes n itself read as null.
  a.Ref("n/f").RemoveValue();
  server->Pump();
  EXPECT_EQ(ReadValue(b, "n"), Json());
}

// An object reads back as an array when all its keys are plain non-negative integers and the
// largest key is below twice the number of keys. Missing slots are filled with null. Keys such as
// "01", "-1" or "a" keep the whole node an object.
TEST_P(DbConformance, ArraysAndIntegerKeyedObjectsReadBack) {
  struct Case {
    Json written;
    Json read;
  };
  // Worked through: {"1": "x"} has largest key 1 < 2 * 1, so it reads as [null, "x"]; {"5": "x"}
  // has 5 >= 2 and stays an object. [1, null, 3] stores only keys 0 and 2, and 2 < 2 * 2 brings
  // the array back with its gap.
  const std::vector<Case> cases = {
      {Json::array({1, 2, 3}), Json::array({1, 2, 3})},
      {Json::array({1, nullptr, 3}), Json::array({1, nullptr, 3})},
      {{{"0", "a"}, {"2", "c"}}, Json::array({"a", nullptr, "c"})},
      {{{"1", "x"}, {"2", "y"}, {"3", "z"}}, Json::array({nullptr, "x", "y", "z"})},  // all/1..n
      {{{"1", "x"}}, Json::array({nullptr, "x"})},
      {{{"5", "x"}}, {{"5", "x"}}},                                   // too sparse
      {{{"0", 1}, {"3", 2}}, Json::array({1, nullptr, nullptr, 2})},   // 2 of 4 slots: max 3 < 2*2
      {{{"0", 1}, {"4", 2}}, {{"0", 1}, {"4", 2}}},                    // max 4 >= 2*2
      {{{"0", 1}, {"1", 2}, {"a", 3}}, {{"0", 1}, {"1", 2}, {"a", 3}}},
      {{{"01", 1}}, {{"01", 1}}},
      {{{"-1", 1}}, {{"-1", 1}}},
      {Json::array({Json::array({1, 2}), {{"k", "v"}}}), Json::array({Json::array({1, 2}), {{"k", "v"}}})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own path, so nothing left by an earlier case can change the key count of
    // a later one.
    std::string p = "arr/" + std::to_string(i);
    ASSERT_FALSE(Set(a, p, cases[i].written)) << i;
    EXPECT_EQ(ReadValue(b, p), cases[i].read) << "case " << i << ": " << cases[i].written.dump();
  }
  // An array is stored as an object keyed by index: its children are addressable.
  ASSERT_FALSE(Set(a, "arr/list", Json::array({"p", "q"})));
  EXPECT_EQ(ReadValue(a, "arr/list/1"), "q");
  // Adding key "2" beside "0" and "1" gives a largest key of 2 < 2 * 3, so the node still reads as
  // an array, now one longer.
  ASSERT_FALSE(Set(a, "arr/list/2", "r"));
  EXPECT_EQ(ReadValue(a, "arr/list"), Json::array({"p", "q", "r"}));
}

TEST_P(DbConformance, ChildrenComeInKeyOrder) {
  Json v = Json::object();
  // The keys are chosen so that a plain string sort gives a different answer: as strings "10"
  // comes before "9". 2147483648 is one above the largest 32-bit signed integer, so it falls in
  // the string group.
  for (const char* k : {"b", "a", "10", "9", "-3", "2147483648", "x1", "0", "007"}) v[k] = 1;
  ASSERT_FALSE(Set(a, "ord", v));
  std::vector<std::string> keys;
  a.Ref("ord").GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) keys.push_back(c.Key());
  });
  server->Pump();
  // 32-bit integers first, numerically; the rest (including too big or zero-padded) by string.
  EXPECT_EQ(keys, (std::vector<std::string>{"-3", "0", "9", "10", "007", "2147483648", "a", "b", "x1"}));
}

TEST_P(DbConformance, InvalidPathsKeysAndValuesAreRefusedAndWriteNothing) {
  // A key may have 768 characters; 769 is the first length refused.
  std::string long_ok(768, 'k'), too_long(769, 'k');
  std::string deep_ok, deep_bad;
  // Builds "d/d/.../d" with 32 segments, the deepest path allowed; deep_bad below adds the 33rd.
  for (int i = 0; i < 32; ++i) deep_ok += (i ? "/" : "") + std::string("d");
  deep_bad = deep_ok + "/d";
  for (const std::string& bad : std::vector<std::string>{"x/a.b", "x/a#", "x/a$b", "x/a[0]", "x/a]", std::string("x/a\x01"), "x/" + too_long, deep_bad}) {
    // A bad path is reported through the completion like any other failure, with a message, and
    // doesn't throw.
    db::Error e = Set(a, bad, 1);
    EXPECT_EQ(e.code, db::Error::kInvalidArgument) << bad;
    EXPECT_FALSE(e.message.empty());
  }
  // Must come before the valid long key is written under x, otherwise x would no longer be null.
  EXPECT_EQ(ReadValue(a, "x"), Json());
  EXPECT_FALSE(Set(a, "x/" + long_ok, 1));
  EXPECT_FALSE(Set(a, deep_ok, 1));
  EXPECT_EQ(ReadValue(a, deep_ok), 1);

  // Bad keys or depth inside a value.
  EXPECT_EQ(Set(a, "y", {{"ok", 1}, {"no.pe", 2}}).code, db::Error::kInvalidArgument);
  // Inside a value, "a/b" is a key and is refused for its slash. It is not split into a path,
  // unlike the keys given to UpdateChildren().
  EXPECT_EQ(Set(a, "y", {{"ok", 1}, {"a/b", 2}}).code, db::Error::kInvalidArgument);
  Json deep = 1;
  // Wraps the number in 32 objects. The value alone would fit, but it is written at y, and that
  // level counts too, so depth is measured from the root.
  for (int i = 0; i < 32; ++i) deep = Json{{"d", deep}};
  EXPECT_EQ(Set(a, "y", deep).code, db::Error::kInvalidArgument);  // 33 levels
  // NaN has no JSON form, so it can't be stored as a number.
  EXPECT_EQ(Set(a, "y", std::nan("")).code, db::Error::kInvalidArgument);
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Strings are checked here and keys on the
  // next line.
  EXPECT_EQ(Set(a, "y", std::string("bad \xff\xfe text")).code, db::Error::kInvalidArgument);
  EXPECT_EQ(Set(a, "y", {{std::string("k\xc0\xaf"), 1}}).code, db::Error::kInvalidArgument);  // overlong '/'
  EXPECT_FALSE(Set(a, "utf", {{"name", "Asha \u20b9 \xf0\x9f\x8e\xb2"}}));                  // valid multi-byte text
  // One check covers all the refused writes to y above; the valid text went to a different path so
  // as not to disturb it.
  EXPECT_EQ(ReadValue(a, "y"), Json());

  // Update with one bad path writes none of the others.
  std::optional<db::Error> ue;
  a.Ref("z").UpdateChildren({{"good", 1}, {"ba$d", 2}}, [&](const db::Error& e) { ue = e; });
  server->Pump();
  ASSERT_TRUE(ue);
  EXPECT_EQ(ue->code, db::Error::kInvalidArgument);
  EXPECT_EQ(ReadValue(a, "z"), Json());

  // A listener on a bad path or with a bad query hears the error once.
  std::vector<db::Error::Code> listen_codes;
  a.Ref("x/bad.key").OnValue([&](const db::Error& e, const db::DataSnapshot&) { listen_codes.push_back(e.code); });
  a.Ref("x").OrderByChild("a#b").OnChildAdded(
      [&](const db::Error& e, const db::DataSnapshot&, const std::string&) { listen_codes.push_back(e.code); });
  a.Ref("x").LimitToLast(-1).GetValue([&](const db::Error& e, const db::DataSnapshot&) { listen_codes.push_back(e.code); });
  server->Pump();
  // The vector counts calls as well as codes: three registrations must give exactly three entries,
  // so a second report from any of them would fail here.
  EXPECT_EQ(listen_codes, std::vector<db::Error::Code>(3, db::Error::kInvalidArgument));

  // These characters are allowed although some look special; only the listed separators, control
  // characters and length are tested as bad above.
  EXPECT_TRUE(db::IsValidKey("abc-_ %!"));
  EXPECT_FALSE(db::IsValidKey(""));
  EXPECT_FALSE(db::IsValidKey("a/b"));
}

TEST_P(DbConformance, RawJsonIsParsedOrRefused) {
  std::optional<db::Error> ok, bad;
  // The number is too big for 32 bits, and the array and string check that text goes through the
  // same conversions as a built value.
  a.Ref("raw/p").SetRawJsonValue(R"({"n": 12345678901234, "l": [1, 2], "s": "x"})", [&](const db::Error& e) { ok = e; });
  a.Ref("raw/q").SetRawJsonValue(R"({"n": 1,)", [&](const db::Error& e) { bad = e; });
  server->Pump();
  ASSERT_TRUE(ok && bad);
  EXPECT_FALSE(*ok);
  EXPECT_EQ(bad->code, db::Error::kInvalidArgument);
  EXPECT_EQ(ReadValue(b, "raw/p"), (Json{{"n", 12345678901234}, {"l", {1, 2}}, {"s", "x"}}));
  EXPECT_EQ(ReadValue(b, "raw/q"), Json());

  // Hostile texts: very deep nesting, bytes that are not UTF-8, junk after the value.
  std::string deep(100000, '[');
  // The brackets balance, so the text is well-formed JSON and only its nesting of 100000 levels is
  // left as a reason to refuse it. A parser that recurses once per level could run out of stack
  // before it could report an error.
  deep += std::string(100000, ']');
  for (const std::string& text : {deep, std::string("\"\xff\""), std::string("{} x"), std::string("")}) {
    std::optional<db::Error> e;
    a.Ref("raw/h").SetRawJsonValue(text, [&](const db::Error& err) { e = err; });
    server->Pump();
    ASSERT_TRUE(e);
    // Only the start of the text is printed, since the nested one is 200000 characters long.
    EXPECT_EQ(e->code, db::Error::kInvalidArgument) << text.substr(0, 20);
  }
  EXPECT_EQ(ReadValue(b, "raw/h"), Json());
}

TEST_P(DbConformance, UpdateChildrenIsOneAtomicMultiPathWrite) {
  ASSERT_FALSE(Set(a, "u", {{"keep", 1}, {"gone", 2}, {"deep", {{"x", 1}, {"y", 2}}}}));
  std::vector<Json> seen;
  b.Ref("u").OnValue([&](const db::Error&, const db::DataSnapshot& s) { seen.push_back(s.Value()); });
  server->Pump();
  std::optional<db::Error> done;
  // Paths are relative to u. Null deletes "gone", "deep/x" replaces only x and leaves y, and
  // "new/a/b" creates its parents. "keep" is not named and stays as it was.
  a.Ref("u").UpdateChildren({{"gone", nullptr}, {"deep/x", 10}, {"new/a/b", true}},
                            [&](const db::Error& e) { done = e; });
  server->Pump();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  Json expect = {{"keep", 1}, {"deep", {{"x", 10}, {"y", 2}}}, {"new", {{"a", {{"b", true}}}}}};
  ASSERT_EQ(seen.size(), 2u);  // initial + one event for the whole update
  EXPECT_EQ(seen[1], expect);

  std::optional<db::Error> overlap;
  // "deep" is an ancestor of "deep/y", so the result would depend on which was applied first. The
  // whole update is refused and the tree keeps the earlier value.
  a.Ref("u").UpdateChildren({{"deep", 1}, {"deep/y", 3}}, [&](const db::Error& e) { overlap = e; });
  server->Pump();
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->code, db::Error::kInvalidArgument);
  EXPECT_EQ(ReadValue(a, "u"), expect);
}

TEST_P(DbConformance, PushKeysAreOrderedAndUniqueAcrossClients) {
  std::vector<std::string> keys;
  // Even turns push through b and odd turns through a, and the clock is advanced only after each
  // tenth push. Keys made between two advances must still be in order, across both clients.
  for (int i = 0; i < 50; ++i) {
    auto r = (i % 2 ? a : b).Ref("list").Push();
    // The key is known as soon as Push() returns, before the value is written or anything is
    // pumped.
    keys.push_back(r.Key());
    r.SetValue(i);
    if (i % 10 == 9) server->Advance(1);
  }
  server->Pump();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].size(), 20u);
    EXPECT_TRUE(db::IsValidKey(keys[i]));
    if (i > 0) {
      // Strictly less, checked for each neighbouring pair, proves that keys are unique as well as
      // ordered.
      EXPECT_LT(keys[i - 1], keys[i]);
    }
  }
  std::vector<int> values;
  a.Ref("list").GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) values.push_back(c.Value().get<int>());
  });
  server->Pump();
  ASSERT_EQ(values.size(), 50u);
  // Children come back in key order, so finding i at position i shows that key order is the order
  // of the pushes.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], i);
}

TEST_P(DbConformance, ServerTimestampAndServerTimeOffset) {
  server->Advance(1234);
  // The clock is read on both sides of the write and the stored time only has to lie between,
  // since time may pass while Set() pumps.
  int64_t before = server->ServerNowMs();
  ASSERT_FALSE(Set(a, "ts", {{"at", db::ServerTimestamp()}, {"list", Json::array({db::ServerTimestamp()})}}));
  int64_t after = server->ServerNowMs();
  Json v = ReadValue(b, "ts");
  ASSERT_TRUE(v["at"].is_number_integer()) << v.dump();
  EXPECT_GE(v["at"].get<int64_t>(), before);
  EXPECT_LE(v["at"].get<int64_t>(), after);
  // Both placeholders in one write become the same number, also when one sits inside an array.
  EXPECT_EQ(v["list"][0], v["at"]);

  std::optional<Json> offset;
  // Paths under .info can be read and listened to although a dot is refused in ordinary keys.
  // Writing to one is refused, as checked at the end of this test.
  a.Ref(".info/serverTimeOffset").GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
    EXPECT_FALSE(e);
    offset = s.Value();
  });
  std::optional<Json> heard;
  a.Ref(".info/serverTimeOffset").OnValue([&](const db::Error&, const db::DataSnapshot& s) { heard = s.Value(); });
  server->Pump();
  ASSERT_TRUE(offset && heard);
  // Only the type is checked, because the offset itself depends on the backend's clocks.
  EXPECT_TRUE(offset->is_number());
  EXPECT_TRUE(heard->is_number());
  EXPECT_EQ(Set(a, ".info/serverTimeOffset", 5).code, db::Error::kInvalidArgument);
}

TEST_P(DbConformance, ReferencesNavigate) {
  // Leading, trailing and doubled slashes are dropped, so equal places have equal Path() strings.
  auto r = a.Ref("/rooms//r1/seats/");
  EXPECT_EQ(r.Path(), "rooms/r1/seats");
  EXPECT_EQ(r.Key(), "seats");
  EXPECT_EQ(r.Parent().Key(), "r1");
  EXPECT_EQ(r.Child("0/name").Path(), "rooms/r1/seats/0/name");
  EXPECT_EQ(r.Root().Path(), "");
  EXPECT_EQ(r.Root().Key(), "");
  // The parent of the root is the root again, so walking upwards never leaves the tree.
  EXPECT_EQ(r.Root().Parent().Path(), "");
  EXPECT_EQ(a.Ref("").Path(), a.Ref("/").Path());
  // Turned on around an ordinary write and read, which must give the same results with it on. It
  // is switched off again at the end.
  r.KeepSynced(true);
  ASSERT_FALSE(Set(a, r.Child("0/name").Path(), "Asha"));
  std::optional<db::DataSnapshot> snap;
  // The snapshot is copied out and used after the callback has returned, so a copy must stay
  // usable on its own.
  r.Parent().GetValue([&](const db::Error&, const db::DataSnapshot& s) { snap = s; });
  server->Pump();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Key(), "r1");
  EXPECT_EQ(snap->Child("seats/0/name").Value(), "Asha");
  EXPECT_EQ(snap->Child("seats/0/name").Key(), "name");
  EXPECT_TRUE(snap->HasChild("seats/0"));
  EXPECT_FALSE(snap->HasChild("seats/1"));
  // The write went to seats/0/name, so seats holds the single key "0". With 0 < 2 * 1 it reads as
  // an array of one, in the raw text too.
  EXPECT_EQ(Json::parse(snap->GetRawJsonValue()), (Json{{"seats", Json::array({{{"name", "Asha"}}})}}));
  r.KeepSynced(false);
}

// ------------------------------------------------------------------ transactions

TEST_P(DbConformance, TransactionsIncrementAtomicallyAcrossClients) {
  int committed = 0;
  // The first run sees null because the node is absent, and starts the counter at 0. The handler
  // keeps no state of its own, so it can be run again on a newer value.
  auto inc = [](const Json& cur) -> std::optional<Json> {
    Json next = cur.is_null() ? Json{{"ctr", 0}} : cur;
    next["ctr"] = next["ctr"].get<int64_t>() + 1;
    return next;
  };
  // All ten are started, in turns from both clients, before anything is pumped. If two of them
  // committed from the same starting value, the final counter would be below 10.
  for (int i = 0; i < 10; ++i) {
    (i % 2 ? a : b).Ref("pool/match").RunTransaction(inc, [&](const db::Error& e, bool ok, const db::DataSnapshot& s) {
      EXPECT_FALSE(e) << e.message;
      EXPECT_TRUE(ok);
      EXPECT_TRUE(s.Child("ctr").Value().is_number_integer());
      if (ok) ++committed;
    });
  }
  server->Pump();
  EXPECT_EQ(committed, 10);
  EXPECT_EQ(ReadValue(a, "pool/match/ctr"), 10);
}

TEST_P(DbConformance, TransactionAbortAndUnchangedResultWriteNothing) {
  ASSERT_FALSE(Set(a, "room", {{"players", Json::array({"p1"})}}));
  int events = 0;
  b.Ref("room").OnValue([&](const db::Error&, const db::DataSnapshot&) { ++events; });
  server->Pump();
  ASSERT_EQ(events, 1);

  std::optional<db::Error> err;
  // Starts as true so that the check below passes only if the callback really set it to false.
  bool committed = true;
  // Returning no value aborts: the completion gets kAborted and committed is false.
  a.Ref("room").RunTransaction([](const Json&) -> std::optional<Json> { return std::nullopt; },
                               [&](const db::Error& e, bool c, const db::DataSnapshot&) {
                                 err = e;
                                 committed = c;
                               });
  server->Pump();
  ASSERT_TRUE(err);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(err->code == db::Error::kAborted) << err->message;

  std::optional<Json> snap;
  // Returning the value unchanged counts as committed, unlike an abort, yet listeners hear nothing
  // because the tree didn't change.
  a.Ref("room").RunTransaction([](const Json& cur) -> std::optional<Json> { return cur; },
                               [&](const db::Error& e, bool c, const db::DataSnapshot& s) {
                                 EXPECT_FALSE(e);
                                 EXPECT_TRUE(c);
                                 snap = s.Value();
                               });
  server->Pump();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (Json{{"players", Json::array({"p1"})}}));
  EXPECT_EQ(events, 1);  // neither wrote anything

  // The handler sees array read-back form and may return it as such.
  a.Ref("room").RunTransaction([](const Json& cur) -> std::optional<Json> {
    Json next = cur;
    // push_back works only if players arrives as a JSON array; an object keyed by index would make
    // the JSON library throw.
    next["players"].push_back("p2");
    return next;
  });
  server->Pump();
  EXPECT_EQ(events, 2);
  EXPECT_EQ(ReadValue(b, "room/players"), Json::array({"p1", "p2"}));
}

TEST_P(DbConformance, TransactionRerunsOnStaleValueAtMost25Times) {
  ASSERT_FALSE(Set(a, "hot", 0));
  // A write by another client lands while the handler runs: the handler runs again on it.
  int runs = 0;
  std::vector<Json> inputs;
  std::optional<bool> committed;
  a.Ref("hot").RunTransaction(
      [&](const Json& cur) -> std::optional<Json> {
        inputs.push_back(cur);
        // Only the first run causes the conflict. That run started from 0, which b's write of 100
        // makes stale, so a later run gets 100 and commits 101.
        if (++runs == 1) b.Ref("hot").SetValue(100);
        return cur.get<int64_t>() + 1;
      },
      [&](const db::Error& e, bool c, const db::DataSnapshot& s) {
        EXPECT_FALSE(e);
        committed = c;
        EXPECT_EQ(s.Value(), 101);
      });
  // Retries may need time to pass, so the clock moves in steps of 10 until the completion comes.
  // The bound keeps a backend that never finishes from hanging the test.
  for (int i = 0; i < 20 && !committed; ++i) server->Advance(10);
  ASSERT_TRUE(committed);
  EXPECT_TRUE(*committed);
  // At least two runs, not exactly two: what matters is that the last one saw 100.
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_EQ(inputs.back(), 100);
  EXPECT_EQ(ReadValue(b, "hot"), 101);

  // Always stale: fails after 25 runs, its own value never written.
  runs = 0;
  std::optional<db::Error> err;
  a.Ref("hot").RunTransaction(
      [&](const Json&) -> std::optional<Json> {
        ++runs;
        // Each run changes the value it was given, so no run can commit. The number written
        // records which run it came from.
        b.Ref("hot").SetValue(1000 + runs);
        return -1;
      },
      [&](const db::Error& e, bool c, const db::DataSnapshot&) {
        err = e;
        EXPECT_FALSE(c);
      });
  for (int i = 0; i < 200 && !err; ++i) server->Advance(10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, db::Error::kTooManyRetries);
  EXPECT_EQ(runs, 25);
  // The 25th run wrote 1000 + 25 through b, and that write stands. A value of -1 here would mean
  // the failed transaction had been stored.
  EXPECT_EQ(ReadValue(a, "hot"), 1025);
}

// ------------------------------------------------------------------ listeners

TEST_P(DbConformance, ValueListenerFiresOnAttachAndOnlyOnRealChanges) {
  std::vector<Json> seen;
  std::vector<bool> exists;
  auto h = b.Ref("v/x").OnValue([&](const db::Error& e, const db::DataSnapshot& s) {
    EXPECT_FALSE(e);
    seen.push_back(s.Value());
    exists.push_back(s.Exists());
  });
  server->Pump();
  ASSERT_EQ(seen.size(), 1u);  // absent value too
  EXPECT_FALSE(exists[0]);

  Set(a, "v/x", {{"a", 1}});
  Set(a, "v/x", {{"a", 1}});            // same value
  Set(a, "v", {{"x", {{"a", 1}}}});     // ancestor rewritten, same content
  Set(a, "v/sibling", 5);               // sibling
  Set(a, "v/x/a", 2);                   // descendant change
  Set(a, "v/x/b/c", 3);
  Set(a, "v", nullptr);                 // ancestor deleted
  // Seven writes give four events: the first one, the two changes below v/x and the delete. With
  // the event on attach that makes five.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], (Json{{"a", 1}}));
  EXPECT_EQ(seen[2], (Json{{"a", 2}}));
  EXPECT_EQ(seen[3], (Json{{"a", 2}, {"b", {{"c", 3}}}}));
  EXPECT_EQ(seen[4], Json());
  EXPECT_FALSE(exists[4]);

  // Whole-tree writes: heard only when the listened part differs.
  Set(a, "", {{"v", {{"x", 7}}}, {"other", 1}});
  // Only "other" differs from the write before, so the listener on v/x stays silent. The next
  // write turns 7 into [7], which is a change.
  Set(a, "", {{"v", {{"x", 7}}}, {"other", 2}});
  Set(a, "", {{"v", {{"x", Json::array({7})}}}, {"other", 2}});
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[5], 7);
  EXPECT_EQ(seen[6], Json::array({7}));

  b.Ref("v/x").RemoveListener(h);
  // The handle was removed just before, so this real change must not add an entry.
  Set(a, "v/x", 9);
  EXPECT_EQ(seen.size(), 7u);
}

TEST_P(DbConformance, ChildListenersSeeExistingChildrenInOrderThenChanges) {
  ASSERT_FALSE(Set(a, "c", {{"k2", 2}, {"k1", 1}, {"7", 7}}));
  std::vector<std::string> log;
  auto ref = b.Ref("c");
  // prev is the key of the sibling just before this one in the query's order, and is empty for the
  // first child.
  auto h1 = ref.OnChildAdded([&](const db::Error&, const db::DataSnapshot& s, const std::string& prev) {
    log.push_back("add " + s.Key() + "=" + s.Value().dump() + " after " + prev);
  });
  ref.OnChildChanged([&](const db::Error&, const db::DataSnapshot& s, const std::string& prev) {
    log.push_back("chg " + s.Key() + "=" + s.Value().dump() + " after " + prev);
  });
  // A removed child is reported with the last value it had, since the tree no longer holds it.
  ref.OnChildRemoved([&](const db::Error&, const db::DataSnapshot& s, const std::string&) {
    log.push_back("rem " + s.Key() + "=" + s.Value().dump());
  });
  server->Pump();
  // Existing children are reported as added, in key order. The changed and removed listeners stay
  // silent on attach.
  EXPECT_EQ(log, (std::vector<std::string>{"add 7=7 after ", "add k1=1 after 7", "add k2=2 after k1"}));
  log.clear();

  Set(a, "c/k3", 3);
  Set(a, "c/k1", 10);
  Set(a, "c/k1", 10);  // no change
  // k2 held the number 2, and writing below it replaces that number with an object. The listener
  // sees a change of the direct child k2, not an added grandchild.
  Set(a, "c/k2/deep", 1);
  Set(a, "c/7", nullptr);
  Set(a, "other", 1);
  EXPECT_EQ(log, (std::vector<std::string>{"add k3=3 after k2", "chg k1=10 after 7", "chg k2={\"deep\":1} after k1",
                                           "rem 7=7"}));
  log.clear();
  // Only the added listener goes; the other two on the same reference keep working. That is why k4
  // is never logged as added but is logged as removed.
  ref.RemoveListener(h1);
  Set(a, "c/k4", 4);
  Set(a, "c", nullptr);  // the whole list goes
  EXPECT_EQ(log, (std::vector<std::string>{"rem k1=10", "rem k2={\"deep\":1}", "rem k3=3", "rem k4=4"}));
}

TEST_P(DbConformance, OrderByChildEqualToSelectsAndOrders) {
  ASSERT_FALSE(Set(a, "txn", {{"t1", {{"u_id", "u1"}, {"at", 30}}},
                              {"t2", {{"u_id", "u2"}, {"at", 10}}},
                              {"t3", {{"u_id", "u1"}, {"at", 20}}},
                              {"t4", {{"at", 5}}}}));
  std::vector<std::string> keys;
  // t4 has no u_id and so doesn't match. t1 and t3 have equal order values and fall back to key
  // order.
  a.Ref("txn").OrderByChild("u_id").EqualTo("u1").GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
    EXPECT_FALSE(e);
    for (const auto& c : s.Children()) keys.push_back(c.Key());
  });
  server->Pump();
  EXPECT_EQ(keys, (std::vector<std::string>{"t1", "t3"}));

  keys.clear();
  a.Ref("txn").OrderByChild("at").GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) keys.push_back(c.Key());
  });
  server->Pump();
  EXPECT_EQ(keys, (std::vector<std::string>{"t4", "t2", "t3", "t1"}));

  // Live: a matching record added later, a record that stops matching.
  std::vector<std::string> log;
  auto q = b.Ref("txn").OrderByChild("u_id").EqualTo("u1");
  q.OnChildAdded([&](const db::Error&, const db::DataSnapshot& s, const std::string&) { log.push_back("+" + s.Key()); });
  q.OnChildRemoved([&](const db::Error&, const db::DataSnapshot& s, const std::string&) { log.push_back("-" + s.Key()); });
  server->Pump();
  Set(a, "txn/t5", {{"u_id", "u1"}});
  Set(a, "txn/t6", {{"u_id", "u3"}});
  // t1 still exists but no longer matches, so for this query it counts as removed. t6 never
  // matched and is never mentioned.
  Set(a, "txn/t1/u_id", "u9");
  EXPECT_EQ(log, (std::vector<std::string>{"+t1", "+t3", "+t5", "-t1"}));

  // Mixed value types: absent/null, false, true, numbers (int and float together), strings, objects.
  ASSERT_FALSE(Set(a, "mix", {{"obj", {{"v", {{"x", 1}}}}}, {"str", {{"v", "abc"}}}, {"big", {{"v", 10}}},
                              {"half", {{"v", 2.5}}}, {"tru", {{"v", true}}}, {"fal", {{"v", false}}},
                              {"none", {{"w", 1}}}, {"neg", {{"v", -3}}}, {"str0", {{"v", "Abc"}}}}));
  keys.clear();
  a.Ref("mix").OrderByChild("v").GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) keys.push_back(c.Key());
  });
  std::vector<std::string> equal_keys;
  // The stored 10 is an integer and the query asks for 10.0: numbers are compared by value, not by
  // how they are held.
  a.Ref("mix").OrderByChild("v").EqualTo(10.0).GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) equal_keys.push_back(c.Key());
  });
  server->Pump();
  // "none" has no v and sorts first, then false, true, the numbers -3, 2.5 and 10, the strings and
  // last the object. "Abc" comes before "abc" because upper case letters have lower byte values.
  EXPECT_EQ(keys, (std::vector<std::string>{"none", "fal", "tru", "neg", "half", "big", "str0", "str", "obj"}));
  EXPECT_EQ(equal_keys, (std::vector<std::string>{"big"}));

  // Order by key, equal to a key.
  std::optional<Json> one;
  a.Ref("txn").OrderByKey().EqualTo("t2").GetValue([&](const db::Error&, const db::DataSnapshot& s) { one = s.Value(); });
  server->Pump();
  ASSERT_TRUE(one);
  // The result keeps the matching child under its own key instead of returning the child's bare
  // value.
  EXPECT_EQ(*one, (Json{{"t2", {{"u_id", "u2"}, {"at", 10}}}}));
}

TEST_P(DbConformance, LimitToLastListenersSeeOnlyTheirWindow) {
  for (int i = 1; i <= 5; ++i) a.Ref("msgs/m" + std::to_string(i)).SetValue(i);
  server->Pump();
  std::vector<std::string> log;
  std::vector<std::vector<std::string>> windows;
  auto q = b.Ref("msgs").LimitToLast(2);
  // prev is taken within the window: m4 is reported with an empty prev although m3 exists before
  // it.
  q.OnChildAdded([&](const db::Error&, const db::DataSnapshot& s, const std::string& prev) {
    log.push_back("+" + s.Key() + "<" + prev);
  });
  q.OnChildRemoved([&](const db::Error&, const db::DataSnapshot& s, const std::string&) { log.push_back("-" + s.Key()); });
  q.OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    std::vector<std::string> w;
    for (const auto& c : s.Children()) w.push_back(c.Key());
    windows.push_back(w);
  });
  server->Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"+m4<", "+m5<m4"}));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], (std::vector<std::string>{"m4", "m5"}));
  log.clear();

  Set(a, "msgs/m6", 6);  // window moves
  Set(a, "msgs/m1", 100);  // outside the window: nothing
  Set(a, "msgs/m6", nullptr);  // m4 comes back
  // In each move the child that leaves is reported before the one that enters, so someone keeping
  // a list from these events never holds more than two.
  EXPECT_EQ(log, (std::vector<std::string>{"-m4", "+m6<m5", "-m6", "+m4<"}));
  // One value event on attach and one for each of the two moves. The write to m1 causes none, and
  // no half-moved window is shown.
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[1], (std::vector<std::string>{"m5", "m6"}));
  EXPECT_EQ(windows[2], (std::vector<std::string>{"m4", "m5"}));

  // Limit on an order-by-child query: the two highest scores.
  Set(a, "scores", {{"a", {{"s", 5}}}, {"b", {{"s", 9}}}, {"c", {{"s", 1}}}, {"d", {{"s", 7}}}});
  std::vector<std::string> top;
  a.Ref("scores").OrderByChild("s").LimitToLast(2).GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    for (const auto& c : s.Children()) top.push_back(c.Key());
  });
  server->Pump();
  // By score the order is c=1, a=5, d=7, b=9. The limit keeps the last two and leaves them in
  // ascending order, so the highest score comes last.
  EXPECT_EQ(top, (std::vector<std::string>{"d", "b"}));
}

TEST_P(DbConformance, EventsArriveInCommitOrderOnTheMainQueueNeverInline) {
  std::vector<int> seen;
  std::vector<int> mains;
  bool inside_call = false;
  bool fired_inside = false;
  b.Ref("seq").OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    // inside_call is true only while SetValue() is on the stack, so an event that arrives then was
    // delivered inline.
    if (inside_call) fired_inside = true;
    mains.push_back(server->RunningMain());
    // The event on attach may show the absent value, which has no int to read and is skipped.
    if (s.Exists()) seen.push_back(s.Value().get<int>());
  });
  std::vector<bool> completion_in_worker;
  for (int i = 1; i <= 5; ++i) {
    inside_call = true;
    // Write completions are expected in the worker, whereas listener events are expected on the
    // main queue of the client that listens.
    a.Ref("seq").SetValue(i, [&](const db::Error&) { completion_in_worker.push_back(server->InWorker()); });
    inside_call = false;
  }
  // A listener that writes from its own callback gets the next event later, not inline.
  int depth = 0, max_depth = 0;
  a.Ref("echo").OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    ++depth;
    max_depth = std::max(max_depth, depth);
    // Each event writes the next number until 3, so 0 leads to 1, 2 and 3 and then the chain ends.
    // If any event were delivered inside SetValue(), depth would reach 2.
    if (s.Exists() && s.Value().get<int>() < 3) a.Ref("echo").SetValue(s.Value().get<int>() + 1);
    --depth;
  });
  inside_call = true;
  a.Ref("echo").SetValue(0);
  inside_call = false;
  server->Pump();
  EXPECT_FALSE(fired_inside);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  for (int m : mains) EXPECT_EQ(m, b_index);
  // Five entries, all true, also shows that each write completed exactly once.
  EXPECT_EQ(completion_in_worker, (std::vector<bool>(5, true)));
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(ReadValue(b, "echo"), 3);
}

// ------------------------------------------------------------------ faults

TEST_P(DbConformance, OfflineWritesWaitAndCompleteInOrder) {
  std::vector<Json> heard;
  b.Ref("off").OnValue([&](const db::Error&, const db::DataSnapshot& s) { heard.push_back(s.Value()); });
  server->Pump();
  a.SetOffline(true);
  std::vector<int> done;
  // i is captured by value because the completions run long after the loop has moved on.
  for (int i = 1; i <= 3; ++i) a.Ref("off").SetValue(i, [&, i](const db::Error& e) {
    EXPECT_FALSE(e);
    done.push_back(i);
  });
  // Time alone must not complete the waiting writes or show them to b, which has only its event on
  // attach.
  server->Advance(500);
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(heard.size(), 1u);
  a.SetOffline(false);
  server->Advance(100);
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ReadValue(b, "off"), 3);
  // Only the last event is fixed; whether b hears 1 and 2 on the way is left open.
  EXPECT_EQ(heard.back(), 3);
  EXPECT_FALSE(a.GetFaults().offline);
}

TEST_P(DbConformance, FailNextAndLatencyFaults) {
  db::Faults f;
  // The next two operations fail with kFault and write nothing; the third goes through.
  f.fail_next = 2;
  a.SetFaults(f);
  std::vector<db::Error::Code> codes;
  for (int i = 0; i < 3; ++i) a.Ref("ff/" + std::to_string(i)).SetValue(i, [&](const db::Error& e) { codes.push_back(e.code); });
  server->Pump();
  EXPECT_EQ(codes, (std::vector<db::Error::Code>{db::Error::kFault, db::Error::kFault, db::Error::kNone}));
  // The one key left is "2", and 2 >= 2 * 1, so the node reads as an object and not as an array
  // with gaps.
  EXPECT_EQ(ReadValue(b, "ff"), (Json{{"2", 2}}));

  // Clears the earlier faults so that latency is tested alone.
  f = {};
  f.latency_ms = 300;
  a.SetFaults(f);
  bool written = false;
  std::vector<Json> a_heard;
  a.Ref("lat").OnValue([&](const db::Error&, const db::DataSnapshot& s) { a_heard.push_back(s.Value()); });
  a.Ref("lat").SetValue(1, [&](const db::Error&) { written = true; });
  // 100 ms is short of the 300 ms latency, so neither the completion nor the listener's first
  // event may have come.
  server->Advance(100);
  EXPECT_FALSE(written);
  EXPECT_TRUE(a_heard.empty());
  server->Advance(900);
  EXPECT_TRUE(written);
  // The listener on the slowed client still gets both states in order, the absent value and then
  // 1; latency delays events but doesn't merge them here.
  EXPECT_EQ(a_heard, (std::vector<Json>{Json(), 1}));
  EXPECT_EQ(ReadValue(b, "lat"), 1);
}

TEST_P(DbConformance, OfflineClientHearsNothingUntilBackOnline) {
  std::vector<Json> heard;
  b.Ref("news").OnValue([&](const db::Error&, const db::DataSnapshot& s) { heard.push_back(s.Value()); });
  std::optional<Json> connected;
  b.Ref(".info/connected").GetValue([&](const db::Error&, const db::DataSnapshot& s) { connected = s.Value(); });
  std::vector<Json> connected_log;
  auto ch = b.Ref(".info/connected").OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    connected_log.push_back(s.Value());
  });
  server->Pump();
  EXPECT_EQ(connected, Json(true));
  b.SetOffline(true);
  // This read is answered while the client is offline, unlike ordinary data, which waits.
  b.Ref(".info/connected").GetValue([&](const db::Error&, const db::DataSnapshot& s) { connected = s.Value(); });
  server->Pump();
  EXPECT_EQ(connected, Json(false));
  Set(a, "news", 1);
  Set(a, "news", 2);
  server->Advance(200);
  EXPECT_EQ(heard, (std::vector<Json>{Json()}));
  b.SetOffline(false);
  server->Advance(50);
  // A backend may deliver both missed values or only the newest, so just a minimum count and the
  // last value are fixed.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.back(), 2);  // caught up with the latest value
  // One entry on attach and one for each switch. The log is checked before the listener is
  // removed, after which going offline again must add nothing.
  EXPECT_EQ(connected_log, (std::vector<Json>{true, false, true}));
  b.Ref(".info/connected").RemoveListener(ch);
  b.SetOffline(true);
  server->Pump();
  EXPECT_EQ(connected_log.size(), 3u);
}

TEST_P(DbConformance, ThrowingTransactionHandlerFailsOnlyItsTransaction) {
  ASSERT_FALSE(Set(a, "room", {{"players", "not a list"}}));
  std::optional<db::Error> err;
  a.Ref("room").RunTransaction(
      [](const Json& cur) -> std::optional<Json> {
        Json next = cur;
        // players holds a string here, and asking the JSON library for element 0 of a string
        // throws.
        next["count"] = cur.at("players").at(0).get<int>();  // throws on this data
        return next;
      },
      [&](const db::Error& e, bool committed, const db::DataSnapshot&) {
        err = e;
        EXPECT_FALSE(committed);
      });
  // The exception must be caught on the way: if it came out of Pump(), the test would fail here
  // and the completion would never be checked.
  server->Pump();
  ASSERT_TRUE(err);
  // Any error will do; no particular code is required. The stored value must be the same as
  // before, without a count.
  EXPECT_TRUE(static_cast<bool>(*err));
  EXPECT_EQ(ReadValue(b, "room"), (Json{{"players", "not a list"}}));
}

}  // namespace kv::testing
