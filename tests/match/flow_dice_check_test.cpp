// Each phone checks the dice it played with: the room's commitment as first seen, the seed
// the server reveals after the match, every face of its own list recomputed from it.
#include <gtest/gtest.h>

#include "match/flow_world.h"
#include "spin/draw.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

constexpr const char* kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class FlowDiceCheck : public ::testing::Test {
 protected:
  void Publish(FlowWorld& w, const std::string& rel, const db::Json& v) {
    w.admin().Ref(w.RoomPath() + "/" + rel).SetValue(v);
    w.world().DrainWorkers();
  }
  // Both phones fetch their first chunk; the seed is revealed; the frame loop checks.
  void FetchAndReveal(FlowWorld& w) {
    for (size_t i = 0; i < 2; ++i) w.screen(i)->dice().ReadDR();
    w.RunFor(0.3);
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(w.screen(i)->dice().Size(), 12u) << i;
    for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(w.screen(i)->diceChecked) << "nothing to check before the seed";
    Publish(w, "dk", kSeed);
    w.RunFor(0.3);
  }
};

TEST_F(FlowDiceCheck, HonestListsVerifyAndAFaceChangedAfterTheCommitmentIsReported) {
  FlowWorld w;
  std::string seed = kSeed;
  Publish(w, "dh", spin::Commitment(seed));
  w.WriteDice(0, spin::DiceFaces(seed, 0, 0, 12), 12);
  std::vector<int> tampered = spin::DiceFaces(seed, 1, 0, 12);
  tampered[3] = tampered[3] % 6 + 1;  // written after the commitment was published
  w.WriteDice(1, tampered, 12);
  w.Start();
  w.RunFor(0.2);
  FetchAndReveal(w);

  FlowTestScript* red = w.screen(0);
  FlowTestScript* green = w.screen(1);
  ASSERT_TRUE(red->diceChecked);
  EXPECT_TRUE(red->diceVerified) << red->diceCheckText;
  EXPECT_EQ(red->diceCheckText, "Dice verified: the 12 faces of list 0 come from the committed seed");
  ASSERT_TRUE(green->diceChecked);
  EXPECT_FALSE(green->diceVerified);
  EXPECT_NE(green->diceCheckText.find("Dice check failed: face 3 of list 1"), std::string::npos) << green->diceCheckText;
  // Shown on the completion screen and written to the logs.
  Node* label = w.app(1).engine().Find("diceCheckLabel");
  ASSERT_NE(label, nullptr);
  ASSERT_NE(label->Get<Label>(), nullptr);
  EXPECT_EQ(label->Get<Label>()->text, green->diceCheckText);
}

TEST_F(FlowDiceCheck, ASeedThatIsNotTheCommittedOneOrACommitmentSwappedMidMatchFails) {
  struct Case {
    const char* what;
    bool swap;
    std::string revealed;
    const char* want;
  };
  std::string other(64, 'a');
  const Case cases[] = {
      {"another seed revealed", false, other, "Dice check failed: the revealed seed does not match the commitment"},
      {"commitment swapped", true, kSeed, "Dice check failed: the commitment changed during the match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlowWorld w;
    std::string seed = kSeed;
    Publish(w, "dh", spin::Commitment(seed));
    w.WriteDice(0, spin::DiceFaces(seed, 0, 0, 12), 12);
    w.WriteDice(1, spin::DiceFaces(seed, 1, 0, 12), 12);
    w.Start();
    w.RunFor(0.2);
    if (c.swap) Publish(w, "dh", spin::Commitment(other));
    for (size_t i = 0; i < 2; ++i) w.screen(i)->dice().ReadDR();
    w.RunFor(0.3);
    Publish(w, "dk", c.revealed);
    w.RunFor(0.3);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(w.screen(i)->diceChecked);
      EXPECT_FALSE(w.screen(i)->diceVerified);
      EXPECT_EQ(w.screen(i)->diceCheckText, c.want);
    }
  }
}

}  // namespace
}  // namespace kv::match::flow::testing
