// The native bridge and the host plugin: method names and argument orders, what the
// user sees, the keyboard height, update and checkout flows, the root check, and the
// editor and iOS builds.
#include <gtest/gtest.h>

#include <thread>

#include "platform/engine/engine.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/world.h"
#include "support/fixed_session.h"

namespace kv::host {
namespace {

// Runs the Android-style bridge against a simulated World: a test calls the bridge, and the plugin
// behind it records method names, toasts, updates and checkouts for the test to read back. Calls
// on the bridge show up in those records at once, while checkout outcomes and the root answer are
// queued and reach their receivers only when world.Step runs a frame. The editor and iOS tests at
// the end build their own World, because the mode is chosen by the settings given to AddApp.
class HostBridge : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and each one is built from the one above it, so
  // the order must stay. Dereferencing host() is valid only because this app has a plugin; in an
  // editor build it returns nullptr.
  World world;
  App& app = world.AddApp("phone");
  NativePluginManager& bridge = NativePluginManager::Instance(app);
  HostPlugin& plugin = *bridge.host();
};

TEST_F(HostBridge, OneInstancePerAppCreatedWithItsLogLine) {
  EXPECT_EQ(&NativePluginManager::Instance(app), &bridge);
  EXPECT_EQ(app.Find<HostPlugin>(), &plugin);
  // The flag is printed as a capitalised word and matched literally; the iOS build logs the same
  // line ending in True.
  EXPECT_TRUE(app.engine().LogContains("native se message ios val : False"));
  App& other = world.AddApp("other");
  EXPECT_NE(&NativePluginManager::Instance(other), &bridge);
  EXPECT_FALSE(bridge.editorMode);
  EXPECT_FALSE(bridge.iosMode);
}

// The two flags are independent: after ShowLoader and then HideLoader both are true, so a hide
// request does not cancel a pending show.
TEST_F(HostBridge, LoaderRequestsOnlySetFlagsFromAnyThread) {
  std::thread t([&] {
    bridge.ShowLoader();
    bridge.HideLoader();
  });
  // Joining first guarantees that both stores have happened before the flags are read.
  t.join();
  EXPECT_TRUE(bridge.showNativeLoader.load());
  EXPECT_TRUE(bridge.hideNativeLoader.load());
  EXPECT_TRUE(plugin.Calls().empty());  // the wallet's frame loop makes the plugin calls
  // The test plays the part of the frame loop here and makes the main-thread calls itself, without
  // stepping the World.
  bridge.DisplayLoadingFromMainThread();
  EXPECT_TRUE(plugin.LoaderShown());
  bridge.HideLoadingFromMainThread();
  EXPECT_FALSE(plugin.LoaderShown());
  EXPECT_EQ(plugin.Calls(), (std::vector<std::string>{"showLoader", "hideLoader"}));
}

TEST_F(HostBridge, ToastClipboardAndNativeLogReachThePlugin) {
  bridge.ShowToast("Insufficient Chips Balance");
  bridge.CopyText("ABC123");
  bridge.LogNative("hello");
  EXPECT_EQ(plugin.Toasts(), std::vector<std::string>{"Insufficient Chips Balance"});
  EXPECT_EQ(plugin.Clipboard(), "ABC123");
  EXPECT_EQ(plugin.NativeLog(), std::vector<std::string>{"hello"});
  EXPECT_EQ(plugin.Calls(), (std::vector<std::string>{"toast", "copyText", "logNative"}));
}

// A difference between screen and visible frame below 300 is returned as it is; from 300 on, the
// input bar height of 132 is taken off. Visible 1621 gives 1920 - 1621 = 299 and returns 299,
// while visible 1620 gives 300 and returns 300 - 132 = 168. The result therefore drops at the
// threshold.
TEST_F(HostBridge, KeyboardHeightFollowsTheVisibleFrame) {
  app.engine().SetScreenSize(1080, 1920);
  plugin.SetInputHeight(132);
  struct Case {
    int visible;
    int expected;
  } cases[] = {
      {1848, 72},             // closed: the status bar only, input height not subtracted
      {1621, 299},            // still under 300
      {1620, 1920 - 132 - 1620},  // open: screen minus input bar minus visible
      {1000, 1920 - 132 - 1000},
  };
  for (auto& c : cases) {
    plugin.SetVisibleFrameHeight(c.visible);
    EXPECT_EQ(bridge.GetKeyboardSize(), c.expected) << c.visible;
    // The logged number is the raw difference, before the input bar is subtracted: for a visible
    // height of 1620 the log says 300 although the method returns 168.
    EXPECT_EQ(plugin.NativeLog().back(), std::to_string(1920 - c.visible));
  }
  // Four measurements have run by now, so a frame object left unreleased by any of them would show
  // in this count.
  EXPECT_EQ(plugin.LiveObjects(), 0);
}

TEST_F(HostBridge, KeyboardHeightReleasesTheFrameWhenACallFails) {
  plugin.FailNextCall("getWindowVisibleDisplayFrame");
  EXPECT_THROW(bridge.GetKeyboardSize(), HostCallError);
  EXPECT_EQ(plugin.LiveObjects(), 0);
  // The logged value is computed from the visible height, so this failure strikes when the frame
  // is already held. The exception path has to release it just as the normal path does.
  plugin.FailNextCall("logNative");
  EXPECT_THROW(bridge.GetKeyboardSize(), HostCallError);
  EXPECT_EQ(plugin.LiveObjects(), 0);
  // A planned failure is used up by one call, so the next measurement works again.
  EXPECT_NO_THROW(bridge.GetKeyboardSize());
}

// The second argument picks the route: 1 starts the in-app update, recorded as "store" with the
// address left out, and 0 starts the update that does receive the address.
TEST_F(HostBridge, UpdateFromStoreNeverPassesTheUrl) {
  bridge.ShowUpdateView("https://example.com/app.apk", 1);
  bridge.ShowUpdateView("https://example.com/app.apk", 0);
  EXPECT_EQ(plugin.Calls(), (std::vector<std::string>{"startInAppUpdate", "startUpdate"}));
  EXPECT_EQ(plugin.UpdateRequests(), (std::vector<std::string>{"store", "https://example.com/app.apk"}));
}

TEST_F(HostBridge, CheckoutGetsAmountBeforeOrderIdAndNoSecret) {
  app.State<CheckoutKeys>().key_id = "rzp_key";
  std::vector<std::string> outcome;
  plugin.SetPaymentReceiver([&](const std::string& pid) { outcome.push_back("completed " + pid); },
                            [&](const std::string& oid) { outcome.push_back("failed " + oid); });
  bridge.ShowCheckoutView("order_9", "500");
  EXPECT_TRUE(app.engine().LogContains("native se message checkout : False"));
  auto open = plugin.OpenCheckout();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->amount, "500");
  EXPECT_EQ(open->order_id, "order_9");
  EXPECT_EQ(open->key_id, "rzp_key");
  EXPECT_EQ(open->key_secret, "");

  EXPECT_TRUE(plugin.CompleteCheckout("pay_1"));
  EXPECT_TRUE(outcome.empty());  // delivered on the main thread, next frame
  world.Step(1.0 / 30);
  EXPECT_EQ(outcome, std::vector<std::string>{"completed pay_1"});
  EXPECT_FALSE(plugin.CompleteCheckout("pay_2"));  // nothing open any more

  bridge.ShowCheckoutView("order_10", "100");
  EXPECT_TRUE(plugin.FailCheckout());
  world.Step(1.0 / 30);
  EXPECT_EQ(outcome.back(), "failed order_10");
}

TEST_F(HostBridge, CheckoutOutcomeAfterTheViewWentAwayIsDropped) {
  int calls = 0;
  int token = plugin.SetPaymentReceiver([&](const std::string&) { ++calls; }, [&](const std::string&) { ++calls; });
  plugin.SetCheckoutMode(CheckoutMode::kSucceed, "pay_auto");
  bridge.ShowCheckoutView("o", "1");
  plugin.ClearPaymentReceiver(token);
  world.Step(1.0 / 30);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(plugin.Checkouts().size(), 1u);
}

TEST_F(HostBridge, RootCheckAnswerComesBackThroughSetRootStatus) {
  std::vector<bool> answers;
  plugin.SetRootStatusReceiver([&](bool rooted) { answers.push_back(rooted); });
  plugin.SetRootAnswer(true);
  bridge.checkForRoot();
  // The answer is never given inside checkForRoot itself, so a caller cannot rely on it until a
  // frame has run.
  EXPECT_TRUE(answers.empty());
  world.Step(1.0 / 30);
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(plugin.RootChecks(), 1);
  EXPECT_EQ(plugin.LastRootStatusDelivered(), true);
}

// The plugin checks the method name as well as the number and types of arguments: an unknown name,
// a text on its own, a payment call cut short after the order id, and an integer where text is
// expected all throw.
TEST_F(HostBridge, WrongMethodOrArgumentsRaiseInTheCaller) {
  EXPECT_THROW(plugin.Call("noSuchMethod", {}), HostCallError);
  EXPECT_THROW(plugin.Call("copyText", {std::string("only text")}), HostCallError);
  EXPECT_THROW(plugin.Call("startPayActivity", {bridge.activity(), std::string("1"), std::string("o")}), HostCallError);
  EXPECT_THROW(plugin.Call("logNative", {int64_t{5}}), HostCallError);
  // The bridge lets the plugin's exception pass through to its own caller instead of swallowing
  // it.
  plugin.FailNextCall("checkRoot");
  EXPECT_THROW(bridge.checkForRoot(), HostCallError);
}

// With no plugin to call, each bridge method used here has to return before touching host().
// ShowLoader does not even set its flag, and the keyboard height is 0.
TEST(HostBridgeBuilds, EditorBuildDoesNothingAndHasNoPlugin) {
  World world;
  App& app = world.AddApp("editor", {{"editor_mode", true}});
  auto& bridge = NativePluginManager::Instance(app);
  EXPECT_TRUE(bridge.editorMode);
  EXPECT_EQ(bridge.host(), nullptr);
  bridge.ShowLoader();
  EXPECT_FALSE(bridge.showNativeLoader.load());
  bridge.DisplayLoadingFromMainThread();
  bridge.ShowToast("x");
  bridge.LogNative("x");
  bridge.CopyText("x");
  bridge.checkForRoot();
  EXPECT_EQ(bridge.GetKeyboardSize(), 0);
  EXPECT_EQ(app.Find<HostPlugin>(), nullptr);
}

TEST(HostBridgeBuilds, IosBuildSendsJsonToTheNativeReceiver) {
  World world;
  App& app = world.AddApp("ios", {{"ios_mode", true}});
  app.Provide<UserSession>(std::make_shared<support::FixedSession>("u1", "t"));
  auto& bridge = NativePluginManager::Instance(app);
  auto& plugin = *bridge.host();
  EXPECT_TRUE(app.engine().LogContains("native se message ios val : True"));
  bridge.DisplayLoadingFromMainThread();
  bridge.HideLoadingFromMainThread();
  bridge.ShowToast("hi");
  bridge.ShowCheckoutView("order_1", "250");
  bridge.LogNative("ignored");
  bridge.CopyText("ignored");
  bridge.checkForRoot();
  bridge.ShowUpdateView("u", 0);
  auto msgs = plugin.IosMessages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0]), (nlohmann::json{{"method", "showLoader"}}));
  EXPECT_EQ(nlohmann::json::parse(msgs[1]), (nlohmann::json{{"method", "hideLoader"}}));
  EXPECT_EQ(nlohmann::json::parse(msgs[2]), (nlohmann::json{{"method", "showToast:"}, {"message", "hi"}}));
  EXPECT_EQ(nlohmann::json::parse(msgs[3]), (nlohmann::json{{"method", "showRZPWithParams:"},
                                                            {"AMOUNT", "250"},
                                                            {"ORDER_ID", "order_1"},
                                                            {"USER_NAME", "ASHA RAO"},
                                                            {"USER_CONTACT", "9876543210"}}));
  EXPECT_TRUE(plugin.NativeLog().empty());
  EXPECT_EQ(plugin.Clipboard(), "");
  EXPECT_EQ(plugin.RootChecks(), 0);
  EXPECT_TRUE(plugin.UpdateRequests().empty());
  EXPECT_EQ(plugin.Calls(), std::vector<std::string>(4, "toNativeIOS"));
  EXPECT_EQ(bridge.GetKeyboardSize(), 0);
  auto kb = app.engine().ShowKeyboard("");
  kb->height = 640;
  EXPECT_EQ(bridge.GetKeyboardSize(), 640);
  kb->Done();
  EXPECT_EQ(bridge.GetKeyboardSize(), 0);
}

}  // namespace
}  // namespace kv::host
