// Scene graph lookups and transforms, widgets, layouts and device services.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// Checks what scripts see of a scene: node lookup, visibility, transforms, widgets, layout,
// animation and the device services. The members are built in the order they are declared, the
// world first, then the app it adds, then the engine taken from that app, so that order must stay.
// Tests that need nodes create them at the top level through the engine, hang components on them
// and read the state back. Only the layout test and the tween and video test run frames, since the
// other results can be read at once.
class EngineNodes : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();
};

// Compares axis by axis within 0.001, because turning and scaling in floating point is rarely
// exact. A mismatch is reported at a line in here, not at the caller's.
void ExpectNear(Vec3 a, Vec3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-3);
  EXPECT_NEAR(a.y, b.y, 1e-3);
  EXPECT_NEAR(a.z, b.z, 1e-3);
}

TEST_F(EngineNodes, LookupByNameAndByPathIncludingInactiveNodes) {
  Node& board = e.CreateNode("board");
  Node& red = board.AddChild("redPlayerI");
  Node& model = red.AddChild("Model");
  // Hidden before any lookup, so that finding it below proves that lookups do not skip inactive
  // nodes.
  red.AddChild("Highlight").SetVisible(false);
  Node* redII_model = &e.CreateNode("redPlayerII").AddChild("Model");

  EXPECT_EQ(board.Find("redPlayerI/Model"), &model);
  EXPECT_EQ(e.Find("board/redPlayerI/Model"), &model);
  EXPECT_EQ(e.Find("/board/redPlayerI/Model"), &model);
  EXPECT_EQ(e.Find("Model"), &model);  // first in depth-first order
  EXPECT_NE(e.Find("board/redPlayerI/Highlight"), nullptr);
  EXPECT_EQ(e.Find("redPlayerI/Model"), &model);  // a path that does not start at the root
  EXPECT_EQ(e.Find("redPlayerI/Missing"), nullptr);
  EXPECT_EQ(board.Find("Model"), nullptr);  // Find on a node walks its children only
  EXPECT_EQ(board.FindDeep("Model"), &model);
  EXPECT_EQ(e.Find("redPlayerII/Model"), redII_model);
  // redPlayerII stands beside board, not under it, so a matching tail of the path is not enough.
  EXPECT_EQ(e.Find("board/redPlayerII/Model"), nullptr);
  EXPECT_EQ(model.Path(), "board/redPlayerI/Model");
  red.SetTag("Token");
  EXPECT_EQ(e.FindTagged("Token"), &red);
  // Six nodes were created and one has a tag by now. The empty tag matches the five untagged ones,
  // the hidden Highlight included, and the scene root is not among them.
  EXPECT_EQ(e.FindAllTagged("").size(), 5u);
}

TEST_F(EngineNodes, ActiveInHierarchyFollowsAncestors) {
  Node& a = e.CreateNode("a");
  Node& b = a.AddChild("b");
  auto& btn = b.Add<Button>();
  int clicks = 0;
  btn.on_click.AddListener([&] { ++clicks; });
  a.SetVisible(false);
  // Hiding a leaves b's own flag alone; only visible_in_tree takes the ancestors into account, and
  // Press goes by that.
  EXPECT_TRUE(b.visible());
  EXPECT_FALSE(b.visible_in_tree());
  EXPECT_FALSE(btn.Press());
  a.SetVisible(true);
  btn.interactable = false;
  EXPECT_FALSE(btn.Press());
  btn.on_click.Fire();  // a direct invoke ignores interactable
  btn.interactable = true;
  EXPECT_TRUE(btn.Press());
  // One click from Fire and one from the accepted Press; the two refused presses never reached the
  // listener.
  EXPECT_EQ(clicks, 2);
  btn.on_click.RemoveAllListeners();
  btn.Press();
  EXPECT_EQ(clicks, 2);
}

TEST_F(EngineNodes, WorldPositionUnderARotatedScaledParent) {
  Node& board = e.CreateNode("board");
  board.SetLocalPosition({10, 20, 0});
  board.SetLocalRotationZ(-180);
  Node& token = board.AddChild("token");
  token.SetLocalPosition({3, 4, 0});
  // The half turn makes (3, 4) into (-3, -4), and adding the board's (10, 20) gives (7, 16).
  ExpectNear(token.position(), {7, 16, 0});
  EXPECT_FLOAT_EQ(token.rotation_z(), -180);

  board.SetLocalScale({2, 2, 1});
  // Scale applies before the turn: (3, 4) becomes (6, 8), then (-6, -8), and with (10, 20) added
  // (4, 12).
  ExpectNear(token.position(), {4, 12, 0});
  token.SetPosition({0, 0, 0});
  ExpectNear(token.position(), {0, 0, 0});
  // The same steps backwards: (0, 0) less (10, 20) is (-10, -20), turned back (10, 20), halved (5,
  // 10).
  ExpectNear(token.local_position(), {5, 10, 0});

  // Moving to another parent keeps the world position by default, or the local one.
  Node& other = e.CreateNode("other");
  other.SetLocalPosition({100, 0, 0});
  token.SetParent(&other);
  ExpectNear(token.position(), {0, 0, 0});
  ExpectNear(token.local_position(), {-100, 0, 0});
  // With false the local numbers stay and the world position jumps, here to (210, 20, 0) under the
  // turned and doubled board.
  token.SetParent(&board, false);
  ExpectNear(token.local_position(), {-100, 0, 0});
  EXPECT_EQ(board.Child(0), &token);
  board.SetParent(&token);  // a cycle is refused
  EXPECT_EQ(board.parent(), &e.Root());
  EXPECT_TRUE(e.LogContains("cannot move board"));
}

TEST_F(EngineNodes, MoveTowardsStopsAtTheTarget) {
  // The distance is 5, so a step of 2 covers two fifths of it: (1.2, 1.6). The second step of 100
  // exceeds the 3 that remain and must not overshoot.
  Vec3 p = Vec3::StepTowards({0, 0, 0}, {3, 4, 0}, 2);
  ExpectNear(p, {1.2f, 1.6f, 0});
  ExpectNear(Vec3::StepTowards(p, {3, 4, 0}, 100), {3, 4, 0});
}

TEST_F(EngineNodes, DropdownValueIsClampedToTheOptions) {
  Node& n = e.CreateNode("dd");
  auto& dd = n.Add<Dropdown>();
  std::vector<int> heard;
  dd.on_change.AddListener([&](int v) { heard.push_back(v); });

  struct Case {
    int set;
    int expect;
  };
  dd.SetValue(3);  // no options: always 0
  EXPECT_EQ(dd.value(), 0);
  EXPECT_EQ(dd.SelectedText(), "");
  dd.AddOptions({"UPI", "Bank", "Wallet"});
  // With three options the index runs from 0 to 2, so 7 becomes 2 and -4 becomes 0. The repeated 2
  // checks that setting the current value again stays silent.
  for (Case c : {Case{1, 1}, Case{7, 2}, Case{-4, 0}, Case{2, 2}, Case{2, 2}}) {
    dd.SetValue(c.set);
    EXPECT_EQ(dd.value(), c.expect) << "set " << c.set;
  }
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 0, 2}));  // unchanged values do not notify
  EXPECT_EQ(dd.SelectedText(), "Wallet");
  // Index 2 no longer exists with a single option, so the value has to move back into range.
  dd.SetOptions({"only"});
  EXPECT_EQ(dd.value(), 0);
  dd.ClearOptions();
  EXPECT_EQ(dd.value(), 0);
  n.SetVisible(false);
  EXPECT_FALSE(dd.Select(0));
}

TEST_F(EngineNodes, WidgetValuesAreClamped) {
  Node& n = e.CreateNode("w");
  auto& img = n.Add<ImageView>();
  img.SetFill(1.7f);
  EXPECT_FLOAT_EQ(img.fill(), 1);
  img.SetFill(-0.2f);
  EXPECT_FLOAT_EQ(img.fill(), 0);
  // Ordered comparisons with NaN are false, so a plain range check can let it through; the fill
  // must still end as a number from 0 to 1.
  img.SetFill(std::nanf(""));
  EXPECT_FLOAT_EQ(img.fill(), 0);

  auto& bar = n.Add<ScrollBar>();
  auto& scroll = n.Add<ScrollArea>();
  scroll.vertical_bar = &bar;
  scroll.SetScrollY(-1);
  EXPECT_FLOAT_EQ(scroll.scroll_y(), 0);
  EXPECT_FLOAT_EQ(bar.value(), 0);
  // Each axis is clamped by itself: x stays 0.5 while y drops from 3 to 1, and the linked bar
  // follows y.
  scroll.SetScrollPosition({0.5f, 3});
  EXPECT_EQ(scroll.scroll_position(), Vec2(0.5f, 1));
  EXPECT_FLOAT_EQ(bar.value(), 1);

  auto& input = n.Add<TextInput>();
  input.max_chars = 3;
  std::vector<std::string> changes, submits;
  input.on_change.AddListener([&](const std::string& s) { changes.push_back(s); });
  input.on_submit.AddListener([&](const std::string& s) { submits.push_back(s); });
  input.Type("₹₹₹₹");  // characters, not bytes
  EXPECT_EQ(input.text(), "₹₹₹");
  input.Submit();
  // One Type call raises one change, which already carries the shortened text.
  EXPECT_EQ(changes, (std::vector<std::string>{"₹₹₹"}));
  EXPECT_EQ(submits, (std::vector<std::string>{"₹₹₹"}));

  auto& toggle = n.Add<Toggle>();
  int flips = 0;
  toggle.on_change.AddListener([&](bool) { ++flips; });
  toggle.SetOn(false);
  toggle.Press();
  toggle.SetOnQuietly(false);
  // Only Press counts: the toggle was already off for SetOn(false), and SetOnQuietly changes the
  // state without telling listeners.
  EXPECT_EQ(flips, 1);
  EXPECT_FALSE(toggle.is_on());
}

TEST_F(EngineNodes, RichTextAndColours) {
  Label t;
  // The last < has no closing >, so it is text and must survive the removal of tags.
  t.text = "<b>Win</b> <color=#ff0000>₹50</color> a<b";
  EXPECT_EQ(t.PlainText(), "Win ₹50 a<b");
  t.rich_text = false;
  EXPECT_EQ(t.PlainText(), t.text);
  Color c;
  EXPECT_TRUE(Color::ParseHex("#FF000080", c));
  EXPECT_FLOAT_EQ(c.r, 1);
  // The optional last pair of digits is alpha: hex 80 is 128 of 255.
  EXPECT_NEAR(c.a, 128.0 / 255, 1e-6);
  EXPECT_FALSE(Color::ParseHex("#12345", c));
  EXPECT_FALSE(Color::ParseHex("zzzzzz", c));
}

TEST_F(EngineNodes, ColumnLayoutStacksVisibleChildrenFromTheTop) {
  Node& list = e.CreateNode("list");
  list.SetSize({200, 0});
  auto& layout = list.Add<ColumnLayout>();
  layout.spacing = 10;
  layout.padding.top = 5;
  layout.fit_content = true;
  for (int i = 0; i < 3; ++i) list.AddChild("row" + std::to_string(i)).SetSize({200, 50});
  // A hidden row takes up neither its height nor a gap, so rows 0 and 2 end up next to each other.
  list.Child(1)->SetVisible(false);
  e.Frame(0.1);
  EXPECT_FLOAT_EQ(list.size().y, 5 + 50 + 10 + 50);
  // Positions are row centres measured from the list's centre. The height is 115, so the top edge
  // is at 57.5; row 0 lies at 27.5 and row 2 at -32.5.
  EXPECT_FLOAT_EQ(list.Child(0)->local_position().y, 57.5f - 5 - 25);
  EXPECT_FLOAT_EQ(list.Child(2)->local_position().y, 57.5f - 5 - 50 - 10 - 25);
}

TEST_F(EngineNodes, TweenStateMachineSoundVideo) {
  Node& n = e.CreateNode("n");
  auto& tw = n.Add<Tween>();
  tw.target = Tween::Target::Scale;
  tw.from = {1, 1, 1};
  tw.to = {2, 2, 1};
  tw.duration = 0.6f;
  tw.loops = 2;
  tw.ping_pong = true;
  int done = 0;
  tw.on_done.AddListener([&] { ++done; });
  tw.Play();
  e.Frame(0.3);
  EXPECT_TRUE(tw.running());
  // Half of the first 0.6 s leg has passed, so the scale is midway between 1 and 2.
  EXPECT_NEAR(n.local_scale().x, 1.5, 1e-4);
  e.SetTimeScale(0);
  // Unfrozen, this second would take the tween past its total of 1.2 s and end it.
  e.Frame(1);
  EXPECT_TRUE(tw.running());
  e.SetTimeScale(1);
  e.Frame(0.6);
  e.Frame(0.6);
  EXPECT_FALSE(tw.running());
  // Two legs, out and back, finish at the starting scale, and on_done fires once for the whole
  // run, not once per loop.
  EXPECT_EQ(done, 1);
  EXPECT_NEAR(n.local_scale().x, 1.0, 1e-4);

  auto& audio = n.Add<SoundSource>();
  audio.clip = "dice";
  audio.Play();
  audio.PlayOnce("win");
  audio.enabled = false;
  audio.Play();
  // Play on a disabled source is dropped: it neither counts nor puts "dice" back as the last clip.
  EXPECT_EQ(audio.play_count(), 2);
  EXPECT_EQ(audio.last_clip(), "win");

  auto& video = n.Add<VideoView>();
  int ends = 0;
  video.on_end.AddListener([&](VideoView&) { ++ends; });
  video.url = "file:///memes/1.mp4";
  video.target = "memeRT";
  video.length = 1.0;
  video.Play();
  EXPECT_TRUE(video.playing());
  // Eleven frames, not ten, because ten additions of 0.1 can fall just short of 1.0 in floating
  // point.
  for (int i = 0; i < 11; ++i) e.Frame(0.1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(video.playing());

  Curve curve = Curve::Linear(0, 0, 1, 10);
  EXPECT_FLOAT_EQ(curve.Evaluate(0.25f), 2.5f);
  // Past the last key the curve holds its end value instead of continuing the slope.
  EXPECT_FLOAT_EQ(curve.Evaluate(7), 10);
}

TEST_F(EngineNodes, DeviceServicesAreRecorded) {
  auto kb = e.ShowKeyboard("hi", KeyboardLayout::Text);
  EXPECT_TRUE(e.KeyboardShown());
  kb->SetText("hello");
  kb->Done();
  // The returned handle and e.keyboard() show the same state, so edits made through one are read
  // through the other.
  EXPECT_EQ(e.keyboard()->status, Keyboard::Status::Done);
  EXPECT_EQ(e.keyboard()->text, "hello");
  EXPECT_FALSE(e.KeyboardShown());

  e.SetFrameRate(60);
  e.SetVsync(1);
  e.SetSleepTimeout(Engine::kNeverSleep);
  EXPECT_EQ(e.frame_rate(), 60);
  EXPECT_EQ(e.vsync(), 1);
  EXPECT_EQ(e.sleep_timeout(), Engine::kNeverSleep);

  e.OpenBrowser("https://t.me/kavrel");
  EXPECT_EQ(e.BrowserUrls(), (std::vector<std::string>{"https://t.me/kavrel"}));
  e.ShowBusyIndicator();
  EXPECT_TRUE(e.BusyIndicatorShown());
  e.HideBusyIndicator();
  EXPECT_FALSE(e.BusyIndicatorShown());
  // Counts how often the indicator was shown, so hiding it does not lower the number.
  EXPECT_EQ(e.BusyIndicatorShows(), 1);

  EXPECT_NE(e.reachability(), Reachability::Offline);
  e.SetReachability(Reachability::Offline);
  EXPECT_EQ(e.reachability(), Reachability::Offline);

  EXPECT_TRUE(std::filesystem::is_directory(e.persistent_folder()));
  EXPECT_TRUE(std::filesystem::is_directory(e.temporary_folder()));
  EXPECT_EQ(e.persistent_folder(), app.DataRoot() + "/persistent");
}

}  // namespace
}  // namespace kv
