// The checks the verify command runs: a room node's stored lists in either stored form,
// and a spin answer.
#include "spin/verify.h"

#include <gtest/gtest.h>

#include "spin/draw.h"
#include "spin/wheel.h"

namespace kv::spin {
namespace {

using Json = nlohmann::json;

// Builds a room node with the commitment in dh, the revealed seed in dk and the lists in dm. List
// 0 has 13 + 12 = 25 faces and list 1 has 13, which makes the 38 expected below. With as_array, dm
// and list 0 become arrays but list 1 stays an object.
Json Room(const std::string& seed, bool as_array) {
  // Chunks keyed by their start index: 0 and 13.
  Json l0 = Json{{"0", DiceFaces(seed, 0, 0, 13)}, {"13", DiceFaces(seed, 0, 13, 12)}};
  if (as_array) {
    // A number cannot index an object, so l0 becomes an array first. Writing index 13 fills the
    // places before it with null; 1 to 12 stay null, and the check must pass over them.
    l0 = Json::array();
    l0[13] = DiceFaces(seed, 0, 13, 12);
    l0[0] = DiceFaces(seed, 0, 0, 13);
  }
  Json l1 = Json{{"0", DiceFaces(seed, 1, 0, 13)}};
  Json dm = as_array ? Json::array({l0, l1}) : Json{{"0", l0}, {"1", l1}};
  return {{"dh", Commitment(seed)}, {"dk", seed}, {"dm", dm}};
}

TEST(Verify, ARoomNodeVerifiesInEitherStoredForm) {
  std::string seed = NewSeed();
  for (bool as_array : {false, true}) {
    Verdict v = VerifyRoom(Room(seed, as_array));
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_NE(v.text.find("38 faces"), std::string::npos) << v.text;
  }
}

TEST(Verify, ARoomNodeThatCannotBeCheckedIsNotVerified) {
  std::string seed = NewSeed();
  const std::pair<const char*, Json> cases[] = {
      {"seed not revealed", Json{{"dh", Commitment(seed)}, {"dm", Room(seed, false)["dm"]}}},
      {"no commitment", Json{{"dk", seed}, {"dm", Room(seed, false)["dm"]}}},
      {"no lists", Json{{"dh", Commitment(seed)}, {"dk", seed}}},
      {"a gap between chunks", [&] {
         Json r = Room(seed, false);
         // Both chunks hold the right faces for their start, so only the missing faces 13 to 19
         // can fail this.
         r["dm"]["1"] = Json{{"0", DiceFaces(seed, 1, 0, 13)}, {"20", DiceFaces(seed, 1, 20, 12)}};
         return r;
       }()},
      {"a face 7", [&] {
         Json r = Room(seed, false);
         // 7 is never drawn, so this differs from the true face whatever the seed.
         r["dm"]["0"]["13"][0] = 7;
         return r;
       }()},
      {"another seed", [&] {
         Json r = Room(seed, false);
         r["dk"] = NewSeed();
         return r;
       }()},
      {"not a room", Json("x")},
  };
  for (const auto& [what, room] : cases) EXPECT_FALSE(VerifyRoom(room).ok) << what;
}

TEST(Verify, ASpinAnswerVerifiesAndOneWithAnotherPrizeDoesNot) {
  SpinRecord r;
  r.seed = NewSeed();
  r.commitment = Commitment(r.seed);
  r.client_seed = "c";
  r.pool = {{"10", 1}};
  r.tables.denominations = {10};
  r.tables.payoutAt = {{10, 1}};
  r.tables.minGamesWon = {{10, 0}};
  r = Draw(r);
  Json answer = {{"s", 1}, {"v", r.prize}, {"d", ToJson(r)}};
  EXPECT_TRUE(VerifySpinAnswer(answer).ok) << VerifySpinAnswer(answer).text;
  // The record in d stays as drawn, so the failure must come from comparing it with v.
  answer["v"] = 0;
  EXPECT_FALSE(VerifySpinAnswer(answer).ok);
  EXPECT_FALSE(VerifySpinAnswer(Json::object()).ok);
}

}  // namespace
}  // namespace kv::spin
