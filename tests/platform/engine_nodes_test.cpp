// Scene graph lookups and transforms, widgets, layouts and device services.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// Exercises the engine's node tree and the components attached to it, each test on a fresh World
// with one app. Tests build nodes, change them through setters and read the result back at once;
// layout, tween and video only move on when Frame is called with a time step. Listeners count into
// local variables, which shows both that a change is announced and that a repeated or refused one
// is not. The app comes from the world and the engine from the app, so the members must stay in
// this order.
class EngineNodes : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();
};

// Compares each axis within 0.001, since rotating by float sines and cosines leaves small errors
// that an exact comparison would reject.
void ExpectNear(Vec3 a, Vec3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-3);
  EXPECT_NEAR(a.y, b.y, 1e-3);
  EXPECT_NEAR(a.z, b.z, 1e-3);
}

TEST_F(EngineNodes, LookupByNameAndByPathIncludingInactiveNodes) {
  Node& board = e.CreateNode("board");
  Node& red = board.AddChild("redPlayerI");
  Node& model = red.AddChild("Model");
  // Inactive nodes stay in the tree, so the lookup by path below must still find this one.
  red.AddChild("Highlight").SetActive(false);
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
  // Both halves of this path exist, but under different parents; a path must match parent by
  // parent.
  EXPECT_EQ(e.Find("board/redPlayerII/Model"), nullptr);
  EXPECT_EQ(model.Path(), "board/redPlayerI/Model");
  red.SetTag("Token");
  EXPECT_EQ(e.FindWithTag("Token"), &red);
  // Six nodes were created and one was retagged, which leaves five: the inactive Highlight counts,
  // the scene root does not.
  EXPECT_EQ(e.FindAllWithTag("Untagged").size(), 5u);
}

TEST_F(EngineNodes, ActiveInHierarchyFollowsAncestors) {
  Node& a = e.CreateNode("a");
  Node& b = a.AddChild("b");
  auto& btn = b.AddComponent<Button>();
  int clicks = 0;
  btn.onClick.AddListener([&] { ++clicks; });
  a.SetActive(false);
  EXPECT_TRUE(b.activeSelf());
  EXPECT_FALSE(b.activeInHierarchy());
  // The button's own node is still active; the inactive parent alone makes Press refuse.
  EXPECT_FALSE(btn.Press());
  a.SetActive(true);
  btn.interactable = false;
  EXPECT_FALSE(btn.Press());
  btn.onClick.Invoke();  // a direct invoke ignores interactable
  btn.interactable = true;
  EXPECT_TRUE(btn.Press());
  // One click comes from the direct Invoke and one from the last Press; the two refused presses
  // added none.
  EXPECT_EQ(clicks, 2);
  btn.onClick.RemoveAllListeners();
  btn.Press();
  EXPECT_EQ(clicks, 2);
}

TEST_F(EngineNodes, WorldPositionUnderARotatedScaledParent) {
  Node& board = e.CreateNode("board");
  board.SetLocalPosition({10, 20, 0});
  board.SetLocalRotationZ(-180);
  Node& token = board.AddChild("token");
  token.SetLocalPosition({3, 4, 0});
  // Turning (3, 4) by 180 degrees gives (-3, -4), and adding the parent's (10, 20) gives (7, 16).
  ExpectNear(token.position(), {7, 16, 0});
  // The angle is reported as it was set, not wrapped to +180.
  EXPECT_FLOAT_EQ(token.rotationZ(), -180);

  board.SetLocalScale({2, 2, 1});
  // The scale applies before the turn and the shift: (6, 8) becomes (-6, -8), then (4, 12).
  ExpectNear(token.position(), {4, 12, 0});
  // Setting a world position solves for the local one: (0, 0) minus (10, 20) is (-10, -20), turned
  // back (10, 20), divided by the scale (5, 10).
  token.SetPosition({0, 0, 0});
  ExpectNear(token.position(), {0, 0, 0});
  ExpectNear(token.localPosition(), {5, 10, 0});

  // Moving to another parent keeps the world position by default, or the local one.
  Node& other = e.CreateNode("other");
  other.SetLocalPosition({100, 0, 0});
  token.SetParent(&other);
  ExpectNear(token.position(), {0, 0, 0});
  ExpectNear(token.localPosition(), {-100, 0, 0});
  // With false the local position is carried over unchanged, so the token jumps in world space.
  token.SetParent(&board, false);
  ExpectNear(token.localPosition(), {-100, 0, 0});
  EXPECT_EQ(board.Child(0), &token);
  // The token is now a child of board, so this move would cut both off from the root in a loop.
  board.SetParent(&token);  // a cycle is refused
  EXPECT_EQ(board.parent(), &e.Root());
  EXPECT_TRUE(e.LogContains("cannot move board"));
}

TEST_F(EngineNodes, MoveTowardsStopsAtTheTarget) {
  // The target is 5 away, so a step of 2 covers 2/5 of (3, 4), which is (1.2, 1.6).
  Vec3 p = Vec3::MoveTowards({0, 0, 0}, {3, 4, 0}, 2);
  ExpectNear(p, {1.2f, 1.6f, 0});
  // Only 3 remain, so a step of 100 lands on the target and does not overshoot.
  ExpectNear(Vec3::MoveTowards(p, {3, 4, 0}, 100), {3, 4, 0});
}

TEST_F(EngineNodes, DropdownValueIsClampedToTheOptions) {
  Node& n = e.CreateNode("dd");
  auto& dd = n.AddComponent<Dropdown>();
  std::vector<int> heard;
  dd.onValueChanged.AddListener([&](int v) { heard.push_back(v); });

  struct Case {
    int set;
    int expect;
  };
  dd.SetValue(3);  // no options: always 0
  EXPECT_EQ(dd.value(), 0);
  EXPECT_EQ(dd.SelectedText(), "");
  dd.AddOptions({"UPI", "Bank", "Wallet"});
  // Three options allow 0 to 2, so 7 becomes 2 and -4 becomes 0. The second {2, 2} repeats the
  // current value to show that it stays silent.
  for (Case c : {Case{1, 1}, Case{7, 2}, Case{-4, 0}, Case{2, 2}, Case{2, 2}}) {
    dd.SetValue(c.set);
    EXPECT_EQ(dd.value(), c.expect) << "set " << c.set;
  }
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 0, 2}));  // unchanged values do not notify
  EXPECT_EQ(dd.SelectedText(), "Wallet");
  // The value was 2, which is past the end of the new one-entry list, so it has to drop to 0.
  dd.SetOptions({"only"});
  EXPECT_EQ(dd.value(), 0);
  dd.ClearOptions();
  EXPECT_EQ(dd.value(), 0);
  n.SetActive(false);
  EXPECT_FALSE(dd.Select(0));
}

TEST_F(EngineNodes, WidgetValuesAreClamped) {
  Node& n = e.CreateNode("w");
  auto& img = n.AddComponent<Image>();
  img.SetFillAmount(1.7f);
  EXPECT_FLOAT_EQ(img.fillAmount(), 1);
  img.SetFillAmount(-0.2f);
  EXPECT_FLOAT_EQ(img.fillAmount(), 0);
  // NaN fails every comparison, so a plain min/max clamp could let it through; it has to end up as
  // 0.
  img.SetFillAmount(std::nanf(""));
  EXPECT_FLOAT_EQ(img.fillAmount(), 0);

  auto& bar = n.AddComponent<Scrollbar>();
  auto& scroll = n.AddComponent<ScrollRect>();
  // Once linked, the bar follows the vertical position of the scroll view, as the checks on
  // bar.value() show.
  scroll.verticalScrollbar = &bar;
  scroll.SetVerticalNormalizedPosition(-1);
  EXPECT_FLOAT_EQ(scroll.verticalNormalizedPosition(), 0);
  EXPECT_FLOAT_EQ(bar.value(), 0);
  // Both axes are clamped on their own: x stays 0.5, y goes from 3 to 1, and the bar takes the y
  // value.
  scroll.SetNormalizedPosition({0.5f, 3});
  EXPECT_EQ(scroll.normalizedPosition(), Vec2(0.5f, 1));
  EXPECT_FLOAT_EQ(bar.value(), 1);

  auto& input = n.AddComponent<InputField>();
  input.characterLimit = 3;
  std::vector<std::string> changes, submits;
  input.onValueChanged.AddListener([&](const std::string& s) { changes.push_back(s); });
  input.onSubmit.AddListener([&](const std::string& s) { submits.push_back(s); });
  // Each rupee sign takes three bytes in UTF-8, so a limit counted in bytes would keep just one of
  // them. The whole Type call raises a single change event with the already shortened text.
  input.Type("₹₹₹₹");  // characters, not bytes
  EXPECT_EQ(input.text(), "₹₹₹");
  input.Submit();
  EXPECT_EQ(changes, (std::vector<std::string>{"₹₹₹"}));
  EXPECT_EQ(submits, (std::vector<std::string>{"₹₹₹"}));

  auto& toggle = n.AddComponent<Toggle>();
  int flips = 0;
  toggle.onValueChanged.AddListener([&](bool) { ++flips; });
  toggle.SetIsOn(false);
  toggle.Press();
  toggle.SetIsOnWithoutNotify(false);
  // Only Press counts: the toggle starts off, so SetIsOn(false) changes nothing, and the last call
  // switches it off silently.
  EXPECT_EQ(flips, 1);
  EXPECT_FALSE(toggle.isOn());
}

TEST_F(EngineNodes, RichTextAndColours) {
  Text t;
  t.text = "<b>Win</b> <color=#ff0000>₹50</color> a<b";
  // The "<" in "a<b" opens no tag, so it must survive as plain text.
  EXPECT_EQ(t.PlainText(), "Win ₹50 a<b");
  t.richText = false;
  EXPECT_EQ(t.PlainText(), t.text);
  Color c;
  EXPECT_TRUE(Color::TryParseHtml("#FF000080", c));
  EXPECT_FLOAT_EQ(c.r, 1);
  // The last two digits are alpha: hex 80 is 128, and 128 / 255 is about 0.502.
  EXPECT_NEAR(c.a, 128.0 / 255, 1e-6);
  EXPECT_FALSE(Color::TryParseHtml("#12345", c));
  EXPECT_FALSE(Color::TryParseHtml("zzzzzz", c));
}

TEST_F(EngineNodes, VerticalLayoutStacksActiveChildrenFromTheTop) {
  Node& list = e.CreateNode("list");
  list.SetSize({200, 0});
  auto& layout = list.AddComponent<VerticalLayoutGroup>();
  layout.spacing = 10;
  layout.padding.top = 5;
  // The list starts with height 0 and grows to its content: 5 + 50 + 10 + 50 = 115. The inactive
  // middle row adds neither height nor spacing.
  layout.fitContent = true;
  for (int i = 0; i < 3; ++i) list.AddChild("row" + std::to_string(i)).SetSize({200, 50});
  list.Child(1)->SetActive(false);
  // The layout is applied during a frame, so sizes and positions are read only after this call.
  e.Frame(0.1);
  EXPECT_FLOAT_EQ(list.size().y, 5 + 50 + 10 + 50);
  // Positions are relative to the centre of the list, whose top edge is at 115 / 2 = 57.5. The
  // first row's centre is therefore at 27.5 and the last one's at -32.5.
  EXPECT_FLOAT_EQ(list.Child(0)->localPosition().y, 57.5f - 5 - 25);
  EXPECT_FLOAT_EQ(list.Child(2)->localPosition().y, 57.5f - 5 - 50 - 10 - 25);
}

TEST_F(EngineNodes, TweenAnimatorAudioVideo) {
  Node& n = e.CreateNode("n");
  auto& tw = n.AddComponent<Tween>();
  tw.target = Tween::Target::Scale;
  tw.from = {1, 1, 1};
  tw.to = {2, 2, 1};
  tw.duration = 0.6f;
  tw.loops = 2;
  tw.pingPong = true;
  int done = 0;
  tw.onComplete.AddListener([&] { ++done; });
  tw.Play();
  e.Frame(0.3);
  EXPECT_TRUE(tw.running());
  // Half of the 0.6 s duration has passed, so the scale is halfway between 1 and 2.
  EXPECT_NEAR(n.localScale().x, 1.5, 1e-4);
  e.SetTimeScale(0);
  // A whole second at time scale 0 must not advance the tween, though it would be enough to finish
  // it.
  e.Frame(1);
  EXPECT_TRUE(tw.running());
  e.SetTimeScale(1);
  // Two loops of 0.6 s need 1.2 s, and 0.3 + 0.6 + 0.6 = 1.5 s passes that. The second loop runs
  // backwards, so the scale ends at 1, and completion is reported once for all loops.
  e.Frame(0.6);
  e.Frame(0.6);
  EXPECT_FALSE(tw.running());
  EXPECT_EQ(done, 1);
  EXPECT_NEAR(n.localScale().x, 1.0, 1e-4);

  auto& audio = n.AddComponent<AudioSource>();
  audio.clip = "dice";
  audio.Play();
  audio.PlayOneShot("win");
  audio.enabled = false;
  audio.Play();
  // Play and PlayOneShot each count once; the Play on the disabled source is ignored and leaves
  // the last clip at "win".
  EXPECT_EQ(audio.playCount(), 2);
  EXPECT_EQ(audio.lastPlayedClip(), "win");

  auto& video = n.AddComponent<VideoPlayer>();
  int ends = 0;
  video.loopPointReached.AddListener([&](VideoPlayer&) { ++ends; });
  video.url = "file:///memes/1.mp4";
  video.targetTexture = "memeRT";
  video.clipLength = 1.0;
  video.Play();
  EXPECT_TRUE(video.isPlaying());
  // Eleven steps make 1.1 s, one frame past the 1 s clip, so the end is reached whatever the
  // rounding. The player then stops by itself, and the event is raised once.
  for (int i = 0; i < 11; ++i) e.Frame(0.1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(video.isPlaying());

  AnimationCurve curve = AnimationCurve::Linear(0, 0, 1, 10);
  EXPECT_FLOAT_EQ(curve.Evaluate(0.25f), 2.5f);
  // Past the last key the curve holds its end value instead of extending the line to 70.
  EXPECT_FLOAT_EQ(curve.Evaluate(7), 10);
}

TEST_F(EngineNodes, DeviceServicesAreRecorded) {
  auto kb = e.OpenTouchKeyboard("hi", KeyboardLayout::Default);
  EXPECT_TRUE(e.IsKeyboardVisible());
  kb->SetText("hello");
  kb->Done();
  // The engine still hands out the keyboard after it is closed, so its final text and status can
  // be read.
  EXPECT_EQ(e.touchKeyboard()->status, TouchKeyboard::Status::Done);
  EXPECT_EQ(e.touchKeyboard()->text, "hello");
  EXPECT_FALSE(e.IsKeyboardVisible());

  e.SetTargetFrameRate(60);
  e.SetVSyncCount(1);
  e.SetSleepTimeout(Engine::kNeverSleep);
  EXPECT_EQ(e.targetFrameRate(), 60);
  EXPECT_EQ(e.vSyncCount(), 1);
  EXPECT_EQ(e.sleepTimeout(), Engine::kNeverSleep);

  e.OpenURL("https://t.me/kavrel");
  EXPECT_EQ(e.OpenedUrls(), (std::vector<std::string>{"https://t.me/kavrel"}));
  e.StartActivityIndicator();
  EXPECT_TRUE(e.ActivityIndicatorShown());
  e.StopActivityIndicator();
  EXPECT_FALSE(e.ActivityIndicatorShown());
  // Starts are counted apart from the shown state, so stopping the indicator does not lower the
  // count.
  EXPECT_EQ(e.ActivityIndicatorStarts(), 1);

  EXPECT_NE(e.internetReachability(), NetworkReachability::NotReachable);
  e.SetInternetReachability(NetworkReachability::NotReachable);
  EXPECT_EQ(e.internetReachability(), NetworkReachability::NotReachable);

  // Both directories exist already, without the test having created them.
  EXPECT_TRUE(std::filesystem::is_directory(e.persistentDataPath()));
  EXPECT_TRUE(std::filesystem::is_directory(e.temporaryCachePath()));
  EXPECT_EQ(e.persistentDataPath(), app.DataRoot() + "/persistent");
}

}  // namespace
}  // namespace kv
