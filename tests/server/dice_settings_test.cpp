#include <gtest/gtest.h>

#include <fstream>

#include "server/config_seed.h"
#include "server/dice.h"
#include "server/server_settings.h"

namespace kv::server {
namespace {

TEST(Dice, SecureFacesAreOneToSixAndAllAppear) {
  auto faces = dice::SecureFaces(6000);
  ASSERT_EQ(faces.size(), 6000u);
  std::array<int, 7> count{};
  for (int f : faces) {
    ASSERT_GE(f, 1);
    ASSERT_LE(f, 6);
    ++count[static_cast<size_t>(f)];
  }
  for (int f = 1; f <= 6; ++f) EXPECT_GT(count[static_cast<size_t>(f)], 800) << f;  // ~1000 each
}

// The phones' fetch: at match start, when a roll finds the list too short (that roll
// stalls), and after every roll whose counter is a multiple of 12; each fetch reads the
// chunk keyed by the current length. The server writes by NextChunk after each roll.
TEST(Dice, ChunkPlanNeverStallsAndStaysWithinOneChunk) {
  for (int64_t chunk : {12, 20}) {
    SCOPED_TRACE(chunk);
    std::map<int64_t, int64_t> server;  // key -> size
    int64_t server_len = 0;
    auto serve = [&](int64_t max_roll) {
      while (auto c = dice::NextChunk(server_len, max_roll, chunk)) {
        ASSERT_EQ(c->key, server_len);
        // never more than one chunk ahead of the last recorded roll
        ASSERT_LT(server_len - (max_roll + 1), chunk);
        server[c->key] = c->size;
        server_len += c->size;
      }
    };
    serve(0);
    int64_t phone_len = 0;
    auto fetch = [&] {
      auto it = server.find(phone_len);
      if (it != server.end()) phone_len += it->second;
    };
    fetch();
    int stalls = 0;
    for (int n = 1; n <= 300; ++n) {
      if (phone_len <= n) {
        ++stalls;
        fetch();
      }
      ASSERT_GT(phone_len, n);
      if (n % 12 == 0) fetch();
      serve(n);  // the roll is recorded and seen by the server
    }
    EXPECT_EQ(stalls, 0);
  }
}

TEST(Dice, StoredListLength) {
  EXPECT_EQ(dice::ListLength(Json()), 0);
  std::vector<int> faces;
  EXPECT_EQ(dice::ListLength(Json::parse(R"({"0":[1,2,3],"3":[4,5]})"), &faces), 5);
  EXPECT_EQ(faces, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(dice::ListLength(Json::parse(R"({"0":[1,2,3],"4":[4,5]})")));  // gap
  EXPECT_FALSE(dice::ListLength(Json::parse(R"({"0":[1,7]})")));              // not a face
  EXPECT_FALSE(dice::ListLength(Json::parse(R"({"1":[1,2]})")));              // not from 0
  EXPECT_EQ(dice::ListLength(Json::parse(R"([[1,2,3],null,null,[4]])")), 4);  // array form
}

TEST(Settings, RepositoryFileLoadsWithoutWarningsAndHoldsNoSecret) {
  std::vector<std::string> warnings;
  auto s = ServerSettings::FromFile(ServerSettings::DefaultPath(), &warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(s.dice_chunk_size, 12);
  EXPECT_EQ(s.TurnLimitSeconds(), 25);
  EXPECT_FALSE(s.stakes_2p.empty());
  // the gateway credentials are never in the settings (nor seeded into the database)
  EXPECT_EQ(s.conf["conf/p_c"]["r_p"], "");
}

TEST(Settings, BadValuesKeepDefaultsWithWarnings) {
  std::vector<std::string> warnings;
  auto s = ServerSettings::FromJson(Json::parse(R"({"dice_chunk_size": 3, "turn_grace_s": "x",
      "stakes_2p": [10, -5], "max_stake": 0, "sweep_interval_s": -1, "conf": 5})"), &warnings);
  EXPECT_EQ(s.dice_chunk_size, 12);
  EXPECT_EQ(s.turn_grace_s, ServerSettings{}.turn_grace_s);
  EXPECT_EQ(s.stakes_2p, ServerSettings{}.stakes_2p);
  EXPECT_EQ(s.max_stake, ServerSettings{}.max_stake);
  EXPECT_EQ(warnings.size(), 6u);
  std::vector<std::string> w2;
  ServerSettings::FromFile("/nonexistent/settings.json", &w2);
  EXPECT_EQ(w2.size(), 1u);
}

TEST(Settings, DefaultsCoverEveryConfigurationKeyAndPool) {
  auto s = ServerSettings::Defaults();
  std::map<std::string, Json> d;
  for (auto& [p, v] : ConfigDefaults(s)) d[p] = v;
  for (const char* key : {"conf/upgradeInfo_play", "conf/tnc", "waitTime", "turnT", "showWt", "conf/reqExpTime", "conf/cs",
                          "conf/reg_url", "conf/tut_url", "conf/bet_amt", "conf/t_nos", "conf/p_c", "conf/add_amt",
                          "conf/wd_amt", "conf/ad_imp"})
    EXPECT_TRUE(d.count(key)) << key;
  EXPECT_TRUE(d["conf/wd_amt"]["feelist"].is_array());
  EXPECT_EQ(d["conf/bet_amt"]["2p"], Json(s.stakes_2p));
  for (int64_t fee : s.stakes_4p) EXPECT_EQ(d["cash_pb/four/" + std::to_string(fee) + "/match"], Json({{"ctr", 99995}}));
}

// The store keeps no empty list or object, so such a default is left absent rather
// than written to no effect.
TEST(Settings, DefaultsTheStoreKeepsNothingOf) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::array(), false},
      {Json::object(), false},
      {Json{{"imp", Json::object()}}, false},
      {Json{{"a", nullptr}}, false},
      {Json::array({Json::array()}), false},
      {Json(), false},
      {Json(""), true},
      {Json(0), true},
      {Json(false), true},
      {Json{{"imp", {{"10", 0}}}}, true},
      {Json::array({""}), true},
  };
  for (const auto& [value, storable] : cases) EXPECT_EQ(Storable(value), storable) << value.dump();
  auto s = ServerSettings::Defaults();
  std::map<std::string, Json> d;
  for (auto& [p, v] : ConfigDefaults(s)) d[p] = v;
  EXPECT_FALSE(Storable(d["conf/t_nos"]));
  EXPECT_FALSE(Storable(d["conf/ad_imp"]));
}

}  // namespace
}  // namespace kv::server

namespace kv::server {
namespace {

// The ledger's URL is kept, except a password: it belongs in PGPASSWORD or ~/.pgpass.
TEST(Settings, TheLedgerUrlKeepsNoPassword) {
  struct Case {
    const char* given;
    const char* kept;
    bool warned;
  };
  const Case cases[] = {
      {"sqlite:/var/lib/kavrel/ledger.sqlite", "sqlite:/var/lib/kavrel/ledger.sqlite", false},
      {"postgresql://kavrel@db.internal:5432/ledger", "postgresql://kavrel@db.internal:5432/ledger", false},
      {"postgresql://kavrel:s3cret@db.internal:5432/ledger", "postgresql://kavrel@db.internal:5432/ledger", true},
      {"postgres://kavrel:s3cret@db/ledger?sslmode=require", "postgres://kavrel@db/ledger?sslmode=require", true},
      {"postgresql://db/ledger?password=s3cret", "postgresql://db/ledger", true},
      {"postgresql://db/ledger?sslmode=require&password=s3cret", "postgresql://db/ledger?sslmode=require", true},
      {"postgresql://db/ledger?password=s3cret&sslmode=require", "postgresql://db/ledger?sslmode=require", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto s = ServerSettings::FromJson(Json{{"ledger_url", c.given}}, &warnings);
    EXPECT_EQ(s.ledger_url, c.kept) << c.given;
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.given;
    for (const auto& w : warnings) EXPECT_EQ(w.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(ServerSettings::Defaults().ledger_url, "");
}

}  // namespace
}  // namespace kv::server
