// The meme video cache on disk: names from a digest of the address, downloads that fail,
// arrive corrupt or too large never shown, a corrupt cached file replaced, the folder kept
// under its bound, and a seat's display playing a clip once its file is there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "match/meme_cell.h"
#include "match/video_cache.h"
#include "platform/http/server.h"
#include "platform/world.h"

namespace kv::match {
namespace {

namespace fs = std::filesystem;

// A minimal MP4 head: an ftyp box of 16 bytes, then n bytes of data.
std::string Clip(size_t n = 32, char fill = 'x') {
  // The explicit length is needed because the head starts with NUL bytes, at which a plain C
  // string would end. The literal is split so that the "f" of ftyp is not read as another digit of
  // \x10. That 0x10 is the box's own size, 16, so Clip() is 16 + 32 = 48 bytes.
  std::string s("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
  return s + std::string(n, fill);
}

// Runs a real HTTP server beside a stepped world. Members are built in the order written and
// destroyed in reverse, so `hits` outlives the server whose handler counts into it.
class VideoCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    wo.real_time = false;
  }
  void Wait(const std::function<bool()>& done) {
    // Each round moves the world by 0.01 s and sleeps 5 ms so the server and the download get real
    // time. It gives up after 400 rounds, about 2 s of sleeping, without reporting it, so callers
    // must check the result themselves.
    for (int i = 0; i < 400 && !done(); ++i) {
      world.Step(0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string Url(const std::string& path) { return server.BaseUrl() + path; }

  std::atomic<int> hits{0};
  http::HttpServer server{{}, http::Synchronous([this](const http::Request& r) {
                            ++hits;
                            http::Response resp;
                            // The corrupt body also goes out as video/mp4 with no error status, so
                            // only its bytes can give it away.
                            resp.content_type = "video/mp4";
                            if (r.path == "/v/clip.mp4" || r.path == "/other.mp4") resp.body = Clip();
                            else if (r.path == "/corrupt.mp4") resp.body = "<html>not a clip</html>";
                            else if (r.path == "/huge.mp4") resp.body = Clip(4096);
                            else resp.status = 404;
                            return resp;
                          })};
  WorldOptions wo;
  World world{wo};
  App& app = world.AddApp("p");
};

// Covers addresses that would be harmful or impossible as file names: one with "..", one of 5000
// slashes and an empty one. Each must give 36 characters, 32 before ".mp4", directly inside the
// folder.
TEST_F(VideoCacheTest, FileNamesAreDigestsInsideTheFolderWhateverTheAddress) {
  VideoCache cache("/tmp/kv-cache-names");
  for (const std::string& url : std::vector<std::string>{"http://h/v/clip.mp4", "http://h/../../etc/passwd",
                                                          std::string(5000, '/'), ""}) {
    std::string name = VideoCache::FileName(url);
    EXPECT_EQ(name.size(), 36u) << url;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(fs::path(cache.FilePath(url)).parent_path(), fs::path("/tmp/kv-cache-names"));
  }
  EXPECT_NE(VideoCache::FileName("http://h/a"), VideoCache::FileName("http://h/b"));
  // The name must depend on the address alone, or a stored clip could not be found again.
  EXPECT_EQ(VideoCache::FileName("http://h/a"), VideoCache::FileName("http://h/a"));
  EXPECT_EQ(cache.FileUrl("http://h/a"), "file://" + cache.FilePath("http://h/a"));
}

TEST_F(VideoCacheTest, OnlyWholeClipsWithinTheLimitAreCachedAndEachOnce) {
  VideoCache& cache = VideoCache::Of(app);
  fs::remove_all(cache.folder());
  // Shares the App's folder, emptied just above so that files from earlier runs cannot count as
  // hits, but takes at most 1024 bytes per clip. The huge clip is 16 + 4096 = 4112 bytes and is
  // refused.
  VideoCache small(cache.folder(), 1024);
  struct Case {
    std::string path;
    bool cached;
  };
  std::vector<Case> cases = {{"/v/clip.mp4", true}, {"/missing.mp4", false}, {"/corrupt.mp4", false},
                             {"/huge.mp4", false}};
  for (const auto& c : cases) {
    // Empty until the callback runs, which tells a download that never answered from one that
    // answered false.
    std::optional<bool> ok;
    small.Download(app, Url(c.path), {}, [&](bool r, const std::string&) { ok = r; });
    Wait([&] { return ok.has_value(); });
    ASSERT_TRUE(ok.has_value()) << c.path;
    EXPECT_EQ(*ok, c.cached) << c.path;
    EXPECT_EQ(small.Has(Url(c.path)), c.cached) << c.path;
    EXPECT_EQ(fs::exists(small.FilePath(Url(c.path))), c.cached) << c.path;
  }
  for (const auto& e : fs::directory_iterator(small.folder()))
    EXPECT_EQ(e.path().extension(), ".mp4") << "no partial file is left: " << e.path();
  int before = hits.load();
  std::optional<bool> again;
  // There is no Wait here: for a cached clip the callback has to run inside Download itself, and
  // the unchanged hit count shows that no request was made.
  small.Download(app, Url("/v/clip.mp4"), {}, [&](bool r, const std::string&) { again = r; });
  EXPECT_TRUE(again.value_or(false)) << "served from the cache at once";
  EXPECT_EQ(hits.load(), before);
}

TEST_F(VideoCacheTest, ACorruptCachedFileIsReplacedAndTheFolderStaysBounded) {
  std::string folder = app.DataRoot() + "/bounded";
  // Limits are 1024 bytes for one clip and 200 for the whole folder.
  VideoCache cache(folder, 1024, 200);
  std::string url = Url("/v/clip.mp4");
  fs::create_directories(folder);
  std::ofstream(cache.FilePath(url)) << "garbage";
  // Has is more than a lookup: it checks the content and deletes a file that is not a clip, so the
  // Download below really fetches.
  EXPECT_FALSE(cache.Has(url));
  EXPECT_FALSE(fs::exists(cache.FilePath(url))) << "removed, to be fetched again";
  std::optional<bool> ok;
  cache.Download(app, url, {}, [&](bool r, const std::string&) { ok = r; });
  Wait([&] { return ok.has_value(); });
  EXPECT_TRUE(cache.Has(url));

  std::string why;
  EXPECT_FALSE(cache.Store("x", "nope", &why));
  EXPECT_FALSE(why.empty());
  // Each clip is 16 + 40 = 56 bytes, so three fit in 200 (168) and a fourth (224) does not.
  // Storing six forces older files out.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(cache.Store("http://h/" + std::to_string(i), Clip(40), &why)) << why;
  EXPECT_LE(cache.TotalBytes(), 200u);
  EXPECT_TRUE(cache.Has("http://h/5")) << "the newest stays";
}

TEST_F(VideoCacheTest, ADisplayPlaysItsClipFromTheFirstFrameTheFileIsThere) {
  Node& root = app.engine().Root();
  MemeCell display(app, root, "memeDisplay", false);
  std::string url = Url("/other.mp4");
  // Earlier runs may have left the clip on disk, and the first Upkeep below must find it missing.
  fs::remove(VideoCache::Of(app).FilePath(url));
  display.createVid(url);
  EXPECT_TRUE(display.hasVideo);
  EXPECT_EQ(display.videoPlayer->url, VideoCache::Of(app).FileUrl(url));
  // Switched off by hand so that the later checks show what Upkeep does. The player already has
  // its file address at this point, though the file is not there yet.
  display.gifImage->enabled = false;
  display.Upkeep();
  EXPECT_FALSE(display.gifImage->enabled) << "not while downloading";
  Wait([&] { return app.State<MemeShared>().videoPlayers.count(url) > 0; });
  display.Upkeep();
  EXPECT_TRUE(display.gifImage->enabled);
  EXPECT_EQ(display.gifImage->texture, display.videoPlayer->target);

  // A failed download leaves the display without its video.
  MemeCell broken(app, root, "memeDisplay2", false);
  broken.createVid(Url("/missing.mp4"));
  broken.gifImage->enabled = false;
  // A failure leaves no state here to wait for, so the world simply runs 40 rounds, at least 200
  // ms of real time, before the check.
  for (int i = 0; i < 40; ++i) {
    world.Step(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  broken.Upkeep();
  EXPECT_FALSE(broken.gifImage->enabled);
}

// All preview tiles share one VideoView, and gifPlayerIndex holds the cellId of the tile using it,
// or -1 for none. Pressing a tile's button claims the player; the other tiles notice in their own
// Upkeep.
TEST_F(VideoCacheTest, APreviewPlaysTwiceAndAnotherTilesPlayButtonTakesThePlayer) {
  Node& root = app.engine().Root();
  VideoView& shared = root.AddChild("vid").Add<VideoView>();
  app.State<MemeShared>().videoPlayer = &shared;
  std::string ua = Url("/v/clip.mp4"), ub = Url("/other.mp4");
  MemeCell a(app, root, "memeItem0", true), b(app, root, "memeItem1", true), still(app, root, "memeItem2", true);
  a.cellId = 0;
  b.cellId = 1;
  still.cellId = 2;
  a.createVid(ua);
  b.createVid(ub);
  EXPECT_TRUE(a.gifButton->node().visible());
  EXPECT_FALSE(still.gifButton->node().visible()) << "a still meme has no play button";
  Wait([&] { return VideoCache::Of(app).Has(ua) && VideoCache::Of(app).Has(ub); });

  a.gifButton->Press();
  EXPECT_EQ(app.State<MemeShared>().gifPlayerIndex, 0);
  EXPECT_EQ(shared.url, VideoCache::Of(app).FileUrl(ua));
  // The still tile comes last, so if its Upkeep touched the shared player, the address check below
  // would see it.
  for (MemeCell* t : {&a, &b, &still}) t->Upkeep();
  EXPECT_TRUE(a.gifImage->enabled);
  EXPECT_EQ(shared.url, VideoCache::Of(app).FileUrl(ua)) << "a tile without a video leaves the player alone";

  b.gifButton->Press();
  for (MemeCell* t : {&a, &b, &still}) t->Upkeep();
  EXPECT_FALSE(a.gifImage->enabled) << "the first preview goes dark in the next frame";
  EXPECT_TRUE(b.gifImage->enabled);
  // Fired by hand in place of a clip reaching its end. The first end leaves tile 1 in charge, the
  // second releases the player and darkens the tile.
  shared.on_end.Fire(shared);
  EXPECT_EQ(app.State<MemeShared>().gifPlayerIndex, 1) << "one loop done";
  shared.on_end.Fire(shared);
  EXPECT_EQ(app.State<MemeShared>().gifPlayerIndex, -1) << "the preview stops after two loops";
  EXPECT_FALSE(b.gifImage->enabled);
  EXPECT_EQ(a.loopCount, 0) << "the end of another tile's clip is not counted";
}

}  // namespace
}  // namespace kv::match
