// Sharing the result as a PNG screenshot, the sound manager's eight sources, the loader
// guard and the connection display on the Ludo screen.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "match/flow_world.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/services/services.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

// A running total, so callers compare it before and after a step.
int bridge_checks(App& app) { return host::NativePluginManager::Instance(app).host()->RootChecks(); }

// The pixels and the size count only when ok is true. After a failure error holds libpng's message
// and the size stays 0, though rgb may already have been allocated.
struct Decoded {
  bool ok = false;
  std::string error;
  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes a PNG file with libpng's simplified reader, as 8-bit RGB.
Decoded DecodePng(const std::string& path) {
  Decoded d;
  // libpng needs the structure zeroed and its version set before the read begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    d.error = image.message;
    return d;
  }
  // The format has to be chosen between the two read calls, because PNG_IMAGE_SIZE depends on it.
  // RGB takes 3 bytes a pixel, so 720 x 1280 needs 2,764,800 bytes.
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which the pixel loop in the share test
  // relies on.
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) {
    d.error = image.message;
    png_image_free(&image);
    return d;
  }
  d.ok = true;
  d.width = image.width;
  d.height = image.height;
  return d;
}

TEST(FlowShare, TheSharedPngIsAValidImageOfTheScreensSize) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  App& app = w.app(0);
  // Set before the capture, since the PNG is expected to take its size from the screen.
  app.engine().SetScreenSize(720, 1280);
  s->ManagePlayerWin(Colour::Red);
  // Longer than the delay between the win and the completed screen, where the share begins.
  w.RunFor(1.6);
  ASSERT_TRUE(s->views().gameCompletedScreen->visible());
  std::string path = app.engine().temporary_folder() + "/shared img.png";
  // An earlier file is replaced.
  std::filesystem::create_directories(app.engine().temporary_folder());
  { std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose); std::fputs("old", f.get()); }
  ASSERT_TRUE(s->views().shareButton->Press());
  EXPECT_EQ(services::ShareSheet::Of(app).Requests().size(), 0u) << "the capture waits for the frame to be drawn";
  w.RunFor(0.1);
  EXPECT_EQ(services::Analytics::Of(app).Count("share_result_tap"), 1);
  ASSERT_EQ(s->sharedImagePath(), path);
  Decoded d = DecodePng(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 720u);
  EXPECT_EQ(d.height, 1280u);
  // The picture shows the screen: not a blank image.
  bool varied = false;
  // Starts at the second pixel and compares each one with the first, stopping at the first
  // difference. The size is a multiple of 3, so i + 2 stays inside the buffer.
  for (size_t i = 3; i < d.rgb.size() && !varied; i += 3)
    varied = d.rgb[i] != d.rgb[0] || d.rgb[i + 1] != d.rgb[1] || d.rgb[i + 2] != d.rgb[2];
  EXPECT_TRUE(varied);
  const auto& requests = services::ShareSheet::Of(app).Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file_path, path);
  EXPECT_EQ(requests[0].text, "");
  EXPECT_EQ(requests[0].target_app, "");
}

TEST(FlowShare, AnUnwritableFolderEndsTheShareWithoutAMessage) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  App& app = w.app(0);
  // A plain file where the temporary folder should be.
  std::filesystem::remove_all(app.engine().temporary_folder());
  std::filesystem::create_directories(app.DataRoot());
  { std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(app.engine().temporary_folder().c_str(), "wb"), &std::fclose); }
  // Called directly, so the test needs no win and no completed screen. The failure shows up in the
  // log alone: no share request and no toast.
  w.screen(0)->shareWin();
  w.RunFor(0.1);
  EXPECT_TRUE(services::ShareSheet::Of(app).Requests().empty());
  EXPECT_TRUE(host::NativePluginManager::Instance(app).host()->Toasts().empty());
  EXPECT_TRUE(app.engine().LogContains("screenshot not shared"));
}

TEST(FlowSound, EightClassWideSourcesPlayedByTheScreen) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.1);
  App& app = w.app(0);
  SoundManagerScript* sounds = w.screen(0)->views().sounds;
  ASSERT_NE(sounds, nullptr);
  std::set<SoundSource*> distinct;
  // The enum values run from 0 without gaps and double as indices into sources(), so the cast and
  // the index must stay in step.
  for (int i = 0; i < SoundManagerScript::kSourceCount; ++i) {
    auto src = static_cast<SoundManagerScript::Source>(i);
    SoundSource* a = SoundManagerScript::Get(app, src);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, sounds->sources()[static_cast<size_t>(i)]);
    EXPECT_EQ(&a->node(), &sounds->node()) << "all eight on the sound object";
    EXPECT_FALSE(a->loop);
    EXPECT_FALSE(a->playing());
    EXPECT_FLOAT_EQ(a->volume, src == SoundManagerScript::Source::NewNotif ? 0.5f : 1.f);
    EXPECT_EQ(a->clip, SoundManagerScript::Name(src));
    // The set would come out smaller than eight if two enum values shared one source.
    distinct.insert(a);
  }
  EXPECT_EQ(distinct.size(), 8u);
  // The screen's sounds go to the class-wide sources.
  SoundSource* dismissal = SoundManagerScript::Get(app, SoundManagerScript::Source::Dismissal);
  SoundSource* button = SoundManagerScript::Get(app, SoundManagerScript::Source::Button);
  // Counts are taken first, so that the test measures just the two calls below and not sounds
  // played earlier.
  int d0 = dismissal->play_count(), b0 = button->play_count();
  w.screen(0)->animatePlayerDismissal(ludo::MakeToken(Colour::Green, 1), 0);
  w.screen(0)->noMethod();
  EXPECT_EQ(dismissal->play_count(), d0 + 1);
  EXPECT_EQ(button->play_count(), b0 + 1);
  // The screen ends: its sources are no longer class-wide.
  app.engine().SwitchScene("Main Menu");
  w.RunFor(0.1);
  // Get now gives null and Play returns false instead of reaching for a source of the ended
  // screen.
  EXPECT_EQ(SoundManagerScript::Get(app, SoundManagerScript::Source::Button), nullptr);
  EXPECT_FALSE(SoundManagerScript::Play(app, SoundManagerScript::Source::Win));
}

// The guard runs on a fixed beat from the screen's start, not from ShowLoader. The loader shown at
// 0.5 s is there at 0.7 s and gone by 3.2 s. Shown again at 3.2 s, it is still there at 5.2 s and
// gone by 6.7 s, after the run at 6 s.
TEST(FlowLoader, TheLoaderIsHiddenEveryThreeSeconds) {
  FlowWorld w;
  w.Start({Colour::Red});
  App& app = w.app(0);
  auto& bridge = host::NativePluginManager::Instance(app);
  w.RunFor(0.5);
  bridge.ShowLoader();
  w.RunFor(0.2);
  ASSERT_TRUE(bridge.host()->LoaderShown());
  w.RunFor(2.5);  // the guard's first run, 3 s after the screen started
  EXPECT_FALSE(bridge.host()->LoaderShown());
  bridge.ShowLoader();
  w.RunFor(2.0);
  EXPECT_TRUE(bridge.host()->LoaderShown());
  w.RunFor(1.5);
  EXPECT_FALSE(bridge.host()->LoaderShown()) << "and again 3 s later";
}

TEST(FlowConnection, ReachabilityAndBackOnlineViews) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  App& app = w.app(0);
  FlowTestScript* s = w.screen(0);
  const MatchFlowViews& v = s->views();
  // A variable may share the namespace's name here, since a name before :: is looked up among
  // namespaces and types only.
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app);
  ASSERT_NE(wallet, nullptr);
  ASSERT_NE(wallet->apiController, nullptr);
  EXPECT_FALSE(v.reachabilityView->visible());
  // Two separate inputs drive the view: this probe result and the engine's reachability further
  // down. Either one going bad is enough to show it.
  wallet->apiController->isInternetAccessible = false;
  w.RunFor(0.1);
  EXPECT_TRUE(v.reachabilityView->visible());
  wallet->apiController->isInternetAccessible = true;
  w.RunFor(0.1);
  EXPECT_FALSE(v.reachabilityView->visible());
  EXPECT_TRUE(v.backOnlineView->visible());
  w.RunFor(2.0);
  EXPECT_FALSE(v.backOnlineView->visible());
  app.engine().SetReachability(Reachability::Offline);
  w.RunFor(0.1);
  EXPECT_TRUE(v.reachabilityView->visible());
  EXPECT_FALSE(s->HasLeft()) << "the match does not stop on its own";
  app.engine().SetReachability(Reachability::Mobile);
  w.RunFor(0.1);
  EXPECT_FALSE(v.reachabilityView->visible());
  // The connectivity check: the rooted-device check and a probe request.
  int roots = bridge_checks(app);
  s->CheckConnectivity();
  EXPECT_EQ(bridge_checks(app), roots + 1);
  // The check may have only asked for a probe or may have started it already, so either flag will
  // do.
  EXPECT_TRUE(wallet->apiController->shouldCheckInternetAccess || wallet->apiController->networkTestOngoing);
}

}  // namespace
}  // namespace kv::match::flow::testing
