// Random writes against the embedded store, checked against a plain model of what each
// listener must have seen: the state rebuilt from a listener's events must equal the
// query recomputed from the committed tree after every write.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <random>

#include "support/db_embedded_server.h"

namespace kv::db {
namespace {

// ---- an independent model of key order, value order and query windows

bool Int32Key(const std::string& k, long long& out) {
  // Eleven characters is the length of "-2147483648", the longest 32-bit integer in decimal, so
  // anything longer is a plain string key.
  if (k.empty() || k.size() > 11) return false;
  if (k == "0") {
    out = 0;
    return true;
  }
  size_t start = k[0] == '-' ? 1 : 0;
  // Only the canonical spelling counts as an integer: "-", "-0" and "01" are all string keys. "0"
  // itself would fail this test, which is why it is handled above.
  if (start >= k.size() || k[start] == '0') return false;
  auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), out);
  // The end pointer rejects keys such as "12a", where parsing stops early. Parsing into a long
  // long lets "2147483648" be read in full and then refused by the range test.
  return ec == std::errc() && p == k.data() + k.size() && out >= INT32_MIN && out <= INT32_MAX;
}

bool KeyBefore(const std::string& a, const std::string& b) {
  long long x, y;
  bool ia = Int32Key(a, x), ib = Int32Key(b, y);
  if (ia && ib) return x < y;
  // Exactly one key is an integer here, and it goes first. The full order is numeric and then
  // textual: "-1", "0", "2", "10", "a".
  if (ia != ib) return ia;
  return a < b;
}

int Rank(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 2 : 1;
  if (v.is_number()) return 3;
  if (v.is_string()) return 4;
  return 5;
}

bool ValueBefore(const Json& a, const Json& b) {
  // Values of different kinds are ordered by rank alone: null, false, true, numbers, strings, then
  // objects and arrays. Two values of the same kind that are neither numbers nor strings tie, and
  // the caller falls back to the key.
  if (Rank(a) != Rank(b)) return Rank(a) < Rank(b);
  if (a.is_number()) return a.get<double>() < b.get<double>();
  if (a.is_string()) return a.get<std::string>() < b.get<std::string>();
  return false;
}

// One query described twice: make builds the real one, and the other fields tell Expected what it
// should return. The two must be kept in step, or the model checks a different query.
struct Q {
  std::string name;
  std::function<Query(DatabaseReference)> make;
  bool by_child = false;
  std::optional<Json> equal;
  int limit = 0;
};

// (key, child value) of the query's window over the read-back value of its location.
std::vector<std::pair<std::string, Json>> Expected(const Json& v, const Q& q) {
  std::vector<std::pair<std::string, Json>> kids;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) kids.emplace_back(it.key(), it.value());
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_null()) kids.emplace_back(std::to_string(i), v[i]);
    }
  }
  // The value a child is sorted by. A child that is a leaf or an array, or that has no s, sorts as
  // null; without by_child each child does, which leaves pure key order.
  auto sort_of = [&](const Json& c) {
    if (!q.by_child) return Json();
    return c.is_object() && c.contains("s") ? c["s"] : Json();
  };
  if (q.equal) {
    std::vector<std::pair<std::string, Json>> kept;
    for (auto& kv : kids) {
      Json s = sort_of(kv.second);
      // Equal means that neither side comes before the other, so 1 and 1.0 match. Objects and
      // arrays would tie with each other in that test, hence the explicit exclusion of rank 5.
      if (!ValueBefore(s, *q.equal) && !ValueBefore(*q.equal, s) && Rank(s) != 5) kept.push_back(kv);
    }
    kids = kept;
  }
  std::stable_sort(kids.begin(), kids.end(), [&](const auto& x, const auto& y) {
    Json a = sort_of(x.second), b = sort_of(y.second);
    if (ValueBefore(a, b)) return true;
    if (ValueBefore(b, a)) return false;
    return KeyBefore(x.first, y.first);
  });
  // Keeps the last entries after filtering and sorting: with 5 children and a limit of 2 the first
  // 3 go. Limiting before the filter would drop matches that belong in the window.
  if (q.limit > 0 && kids.size() > static_cast<size_t>(q.limit)) kids.erase(kids.begin(), kids.end() - q.limit);
  return kids;
}

// What one query's listeners have heard so far. kids is built from the child events alone and
// value_window from the latest value event, so the two kinds are checked independently.
struct ChildState {
  std::map<std::string, Json> kids;
  std::vector<std::string> value_window;  // keys of the last value event
  bool value_heard = false;
};

TEST(DbModel, RandomWritesKeepEveryListenerExact) {
  kv::testing::EmbeddedTestServer server;
  Database writer = server.NewClient();
  Database reader = server.NewClient();
  const std::vector<Q> queries = {
      {"plain", [](DatabaseReference r) { return Query(r); }, false, std::nullopt, 0},
      {"by s", [](DatabaseReference r) { return r.OrderByChild("s"); }, true, std::nullopt, 0},
      {"by s last 2", [](DatabaseReference r) { return r.OrderByChild("s").LimitToLast(2); }, true, {}, 2},
      {"by key last 3", [](DatabaseReference r) { return r.OrderByKey().LimitToLast(3); }, false, {}, 3},
      {"s == 1", [](DatabaseReference r) { return r.OrderByChild("s").EqualTo(1); }, true, Json(1), 0},
      {"s == 'b' last 1", [](DatabaseReference r) { return r.OrderByChild("s").EqualTo("b").LimitToLast(1); }, true,
       Json("b"), 1},
  };
  // Sized once before any listener is attached, because the callbacks keep pointers to its
  // elements and a later reallocation would leave them dangling.
  std::vector<ChildState> states(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    Query q = queries[i].make(reader.Ref("r"));
    ChildState* st = &states[i];
    q.OnChildAdded([st](const Error& e, const DataSnapshot& s, const std::string&) {
      ASSERT_FALSE(e);
      EXPECT_EQ(st->kids.count(s.Key()), 0u) << "added twice: " << s.Key();
      st->kids[s.Key()] = s.Value();
    });
    q.OnChildChanged([st](const Error&, const DataSnapshot& s, const std::string&) {
      ASSERT_EQ(st->kids.count(s.Key()), 1u) << "changed before added: " << s.Key();
      // A changed event must carry a different value. With a limit, a child that leaves the window
      // has to come as removed and one that enters as added, or kids drifts from the model.
      EXPECT_NE(st->kids[s.Key()], s.Value()) << "changed without a change: " << s.Key();
      st->kids[s.Key()] = s.Value();
    });
    q.OnChildRemoved([st](const Error&, const DataSnapshot& s, const std::string&) {
      EXPECT_EQ(st->kids.erase(s.Key()), 1u) << "removed unknown: " << s.Key();
    });
    q.OnValue([st](const Error&, const DataSnapshot& s) {
      st->value_heard = true;
      st->value_window.clear();
      for (const auto& c : s.Children()) st->value_window.push_back(c.Key());
    });
  }
  // Listeners at the root, on the written node and below it, so one write has to reach its
  // ancestors and descendants alike. Several of these paths are often absent.
  const std::vector<std::string> plain_paths = {"", "r", "r/a", "r/a/s", "r/1", "r/10/t"};
  std::map<std::string, std::vector<Json>> plain_heard;
  for (const auto& p : plain_paths) {
    reader.Ref(p).OnValue([&plain_heard, p](const Error&, const DataSnapshot& s) { plain_heard[p].push_back(s.Value()); });
  }
  // A trigger on r/{k}/s must report exactly the locations whose value changed.
  std::vector<Change> fired;
  server.store().OnWrite("r/{k}/s", server.NewDispatch(), [&fired](const Change& c) { fired.push_back(c); });
  // Delivers the attach events first, so each listener has a starting value before the random
  // writes begin.
  server.Pump();

  // A fixed seed repeats the same sequence on each run with a given library, so a reported step
  // number can be reproduced.
  std::mt19937 rng(12345);
  Json before_tree = server.store().Read("r");
  // Mixes integer keys, including a negative and a two-digit one, with string keys, so that
  // numeric and textual order give different results.
  const std::vector<std::string> keys = {"0", "1", "2", "10", "a", "b", "-1"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto random_value = [&]() -> Json {
    switch (rng() % 7) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<int>(rng() % 3);
      case 2:
        return pick({"a", "b"});
      case 3:
        return Json{{"s", static_cast<int>(rng() % 3)}, {"t", pick({"x", "y"})}};
      case 4:
        return Json{{"s", pick({"a", "b"})}};
      case 5:
        return Json{{"t", true}};
      default:
        return Json::array({rng() % 2, Json{{"s", 1}}});
    }
  };
  for (int step = 0; step < 400; ++step) {
    int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      writer.Ref("r/" + pick(keys)).SetValue(random_value());
    } else if (kind == 1) {
      writer.Ref("r/" + pick(keys) + "/" + pick({"s", "t", "0"})).SetValue(random_value());
    } else if (kind == 2) {
      Json upd = Json::object();
      std::string k1 = pick(keys), k2 = pick(keys);
      upd[k1 + "/s"] = random_value();
      // With k1 equal to k2 the update would hold both a/s and a, one path inside the other, so
      // the second entry is left out.
      if (k2 != k1) upd[k2] = random_value();
      writer.Ref("r").UpdateChildren(upd);
    } else {
      if (rng() % 10 == 0) {
        writer.Ref("r").RemoveValue();
      } else {
        writer.Ref("r/" + pick(keys)).RemoveValue();
      }
    }
    // Pumps after each write, so the events and trigger calls checked below belong to a single
    // commit.
    server.Pump();

    Json r = server.store().Read("r");
    {
      auto s_of = [](const Json& tree, const std::string& k) {
        DataSnapshot snap("r", tree);
        // Snapshot navigation copes with any shape of r: a missing child, a leaf or an array
        // without s simply gives null.
        return snap.Child(k + "/s").Value();
      };
      std::map<std::string, std::pair<Json, Json>> want;
      for (const auto& k : keys) {
        Json b4 = s_of(before_tree, k), af = s_of(r, k);
        if (b4 != af) want[k] = {b4, af};
      }
      std::map<std::string, std::pair<Json, Json>> got;
      for (const auto& c : fired) {
        EXPECT_EQ(c.path, "r/" + c.params.at("k") + "/s");
        EXPECT_EQ(got.count(c.params.at("k")), 0u) << "reported twice in one commit";
        got[c.params.at("k")] = {c.before, c.after};
      }
      // Comparing complete maps catches a missed trigger as well as one fired for an s that did
      // not change, and also checks the before and after values.
      ASSERT_EQ(got, want) << "step " << step;
      fired.clear();
      before_tree = r;
    }
    for (size_t i = 0; i < queries.size(); ++i) {
      auto want = Expected(r, queries[i]);
      std::map<std::string, Json> want_map(want.begin(), want.end());
      // A map has no window order, so this checks membership and values; the order is checked
      // through want_keys below.
      ASSERT_EQ(states[i].kids, want_map) << "step " << step << " query " << queries[i].name << " tree " << r.dump();
      std::vector<std::string> want_keys;
      for (auto& kv : want) want_keys.push_back(kv.first);
      ASSERT_TRUE(states[i].value_heard);
      ASSERT_EQ(states[i].value_window, want_keys) << "step " << step << " query " << queries[i].name;
    }
    for (const auto& p : plain_paths) {
      const auto& heard = plain_heard[p];
      ASSERT_FALSE(heard.empty());
      // Holds even on steps where this path did not change, because the last event heard must
      // still describe the stored value.
      ASSERT_EQ(heard.back(), server.store().Read(p)) << "step " << step << " path " << p;
      if (heard.size() >= 2) {
        // Two neighbouring events with the same value would mean that the listener fired for a
        // write that left its location as it was.
        ASSERT_NE(heard[heard.size() - 1], heard[heard.size() - 2]) << "fired without a change at " << p;
      }
    }
  }
}

}  // namespace
}  // namespace kv::db
