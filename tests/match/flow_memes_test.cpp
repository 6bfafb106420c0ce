// Memes and chat on the Ludo screen, between two seats through the room node: throws with
// their toggle, the seats' displays and their five seconds, tokens at home hidden under an
// opponent's display, the category filter, the panel's slide and the chat list.
#include <gtest/gtest.h>

#include "match/flow/match_memes_script.h"
#include "match/flow_world.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;
using Json = nlohmann::json;

// Two phones play one match, each with a MatchMemesScript on top of its Ludo screen. memes[i]
// belongs to w.screen(i), so 0 is RED's phone and 1 is GREEN's; the tests act on one and read the
// result on the other.
class FlowMemes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The field c is a comma-separated list of category ids, so m1 belongs to categories 1 and 3.
    // m2 has an empty text and m3 none at all, yet both must still get a tile. The catalogue is
    // stored before the scripts are added, so that they find it there.
    w.admin().Ref("memeStore").SetValue(
        {{"t_meme", Json::array({{{"id", "m1"}, {"str", "LOL"}, {"c", "1,3"}},
                                 {{"id", "m2"}, {"str", ""}, {"c", "2"}},
                                 {{"id", "m3"}, {"c", "1"}}})},
         {"t_cat", Json::array({{{"id", "1"}, {"name", "Fun"}}, {{"id", "2"}, {"name", "Sad"}},
                                {{"id", "3"}, {"name", "Wow"}}})}});
    w.world().DrainWorkers();
    w.Start();
    w.RunFor(0.2);
    // AddMatchMemes takes the running screen, so Start must come first.
    for (size_t i = 0; i < 2; ++i) memes.push_back(&AddMatchMemes(w.app(i).engine(), *w.screen(i)));
    w.RunFor(0.3);
  }
  // Filtering hides tiles and leaves them in items, so visibility is what counts; the ids come
  // back in tile order.
  std::vector<std::string> Shown(MatchMemesScript& m) {
    std::vector<std::string> out;
    for (const auto& t : m.items)
      if (t->node->visible()) out.push_back(t->memeId);
    return out;
  }
  // The first argument is the phone looked at, the second the seat whose display it is: Display(1,
  // Red) is what GREEN's phone shows for RED.
  MemeCell& Display(size_t screen, Colour c) { return *memes[screen]->displays[c]; }

  FlowWorld w;
  std::vector<MatchMemesScript*> memes;
};

TEST_F(FlowMemes, AThrowShowsOnBothScreensTwiceInARowAndHidesFiveSecondsAfterTheLast) {
  MatchMemesScript& red = *memes[0];
  ASSERT_EQ(red.items.size(), 3u);
  ASSERT_TRUE(red.memesRendered);
  red.items[0]->tapButton->Press();
  EXPECT_TRUE(Display(0, Colour::Red).node->visible()) << "the own display shows at once";
  w.RunFor(0.2);
  // t flips between the texts True and False from one throw to the next, so the same meme thrown
  // twice still changes the stored value.
  EXPECT_EQ(w.ReadPlay("R/memes"), (Json{{"id", "m1"}, {"t", "True"}}));
  MemeCell& seen = Display(1, Colour::Red);
  EXPECT_TRUE(seen.node->visible());
  EXPECT_EQ(seen.memeLabel->text, "LOL");
  EXPECT_TRUE(seen.textBGImage->node().visible());
  // Tokens of red still at home vanish on green's screen while the display shows.
  Node* model = w.screen(1)->tokenNode(ludo::MakeToken(Colour::Red, 1))->Find("Model");
  EXPECT_EQ(model->local_scale().x, 0);

  w.RunFor(3.0);
  red.items[0]->tapButton->Press();
  w.RunFor(0.2);
  EXPECT_EQ(w.ReadPlay("R/memes"), (Json{{"id", "m1"}, {"t", "False"}}));
  // After this run the first throw is 6.4 s old and the second 3.2 s, so a display still up can't
  // be running on the first throw's five seconds. The 2.2 s that follow bring the second throw to
  // 5.4 s.
  w.RunFor(3.0);
  EXPECT_TRUE(seen.node->visible()) << "the second throw restarted the five seconds";
  w.RunFor(2.2);
  EXPECT_FALSE(seen.node->visible());
  EXPECT_EQ(model->local_scale().x, 20);
  // A signal naming no meme of the catalogue shows nothing.
  w.admin().Ref(w.GamePlay() + "/R/memes").SetValue({{"id", "nope"}, {"t", "True"}});
  w.RunFor(0.3);
  EXPECT_FALSE(seen.node->visible());
}

TEST_F(FlowMemes, ChatRecordsListInOrderAndShowOnTheSendersDisplay) {
  memes[1]->chat();
  auto kb = w.app(1).engine().keyboard();
  ASSERT_TRUE(kb);
  kb->SetText("nice move");
  kb->Done();
  w.RunFor(0.3);
  EXPECT_TRUE(kb->text.empty());
  Json chat = w.ReadPlay("c");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat.begin().value(), (Json{{"m", "nice move"}, {"c", "GREEN"}}));
  memes[0]->sendMessage("thanks");
  w.RunFor(0.3);
  for (size_t i = 0; i < 2; ++i) {
    MatchMemesScript& m = *memes[i];
    ASSERT_EQ(m.allChatCells.size(), 2u);
    EXPECT_EQ(m.allChatCells[0].chatLabel->text, "nice move");
    EXPECT_EQ(m.allChatCells[1].chatLabel->text, "thanks");
    // self marks the phone that sent the message: the first came from GREEN, so it is set at i ==
    // 1.
    EXPECT_EQ(m.allChatCells[0].self, i == 1);
    EXPECT_EQ(m.allChatCells[0].bgImage->color, (Color{81 / 255.f, 160 / 255.f, 62 / 255.f, 1}));
  }
  MemeCell& green = Display(0, Colour::Green);
  EXPECT_TRUE(green.node->visible());
  EXPECT_TRUE(green.chatBGImage->node().visible());
  EXPECT_EQ(green.chatLabel->text, "nice move");
  EXPECT_TRUE(Display(0, Colour::Red).node->visible()) << "an own message shows once it comes back";
  // Records without a text or of no seat are skipped.
  w.admin().Ref(w.GamePlay() + "/c/zz1").SetValue({{"c", "RED"}});
  w.admin().Ref(w.GamePlay() + "/c/zz2").SetValue({{"m", "who?"}, {"c", "PURPLE"}});
  w.RunFor(0.3);
  EXPECT_EQ(memes[0]->allChatCells.size(), 3u);
}

TEST_F(FlowMemes, CategoriesFilterTheTilesAndThePanelSlidesOncePerTap) {
  MatchMemesScript& m = *memes[0];
  ASSERT_EQ(m.categoryItems.size(), 3u);
  EXPECT_EQ(Shown(m), (std::vector<std::string>{"m1", "m2", "m3"})) << "all memes at start";
  // The argument is a position in categoryItems and not an id: position 1 holds category 2, and
  // position 2 further down gives selectedCatId 3.
  m.categorySelected(1);
  EXPECT_EQ(Shown(m), std::vector<std::string>{"m2"});
  m.categorySelected(0);
  EXPECT_EQ(Shown(m), (std::vector<std::string>{"m1", "m3"}));
  m.categorySelected(2);
  EXPECT_EQ(Shown(m), std::vector<std::string>{"m1"}) << "a meme of categories 1 and 3 is under 3";
  EXPECT_EQ(m.selectedCatId, "3");

  Node* panel = w.screen(0)->scene().memePanel;
  float y0 = panel->local_position().y;
  m.memePanelMovementButton->Press();
  w.RunFor(0.1);
  m.memePanelMovementButton->Press();  // during the slide: ignored
  // 0.4 s after the first tap the slide is over. Had the second tap counted, the panel would not
  // stand exactly one kPanelTravel from y0.
  w.RunFor(0.3);
  EXPECT_FLOAT_EQ(panel->local_position().y, y0 + MatchMemesScript::kPanelTravel);
  EXPECT_EQ(m.memePanelPosition, 1);
  m.memePanelMovementButton->Press();
  w.RunFor(0.3);
  EXPECT_FLOAT_EQ(panel->local_position().y, y0);
}

}  // namespace
}  // namespace kv::match::flow::testing
