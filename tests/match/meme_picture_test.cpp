// A meme tile's picture through the image loader: a picture that downloads shows, one that
// fails to download or arrives as something other than a picture leaves the tile without
// one (and clears an earlier meme's), and an answer for a meme the tile no longer shows is
// dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "match/meme_cell.h"
#include "platform/http/server.h"
#include "platform/world.h"

namespace kv::match {
namespace {

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class MemePictureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  // Steps the World while real time passes (the loader's sockets take real time).
  void Wait(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      world.Step(0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string Url(const std::string& path) { return server.BaseUrl() + path; }
  bool Logged(const std::string& part) {
    for (const auto& line : app.engine().LogLines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  std::atomic<int> answered{0};
  http::HttpServer server{{}, http::Synchronous([this](const http::Request& r) {
                            http::Response resp;
                            if (r.path == "/a.png" || r.path == "/b.png") {
                              resp.content_type = "image/png";
                              resp.body = kPng;
                            } else if (r.path == "/c.jpg") {
                              resp.content_type = "image/jpeg";
                              resp.body = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
                            } else if (r.path == "/corrupt.png") {
                              resp.content_type = "image/png";
                              resp.body = "<html>an error page</html>";
                            } else {
                              resp.status = 404;
                            }
                            ++answered;
                            return resp;
                          })};
  World world;
  App& app = world.AddApp("p");
  Node& parent = app.engine().Root().AddChild("grid");
};

TEST_F(MemePictureTest, APictureShowsAndAFailedOrCorruptOneLeavesTheTileWithout) {
  struct Case {
    std::string path;
    bool shown;
  };
  const Case cases[] = {{"/a.png", true}, {"/missing.png", false}, {"/corrupt.png", false}, {"/c.jpg", true}};
  int i = 0;
  for (const auto& c : cases) {
    MemeCell tile(app, parent, "tile" + std::to_string(i++), true);
    tile.memeImage->texture = "an earlier meme";
    bool settled = false;
    tile.LoadPicture(Url(c.path), [&] {
      settled = true;
      return true;
    });
    Wait([&] { return settled; });
    ASSERT_TRUE(settled) << c.path;
    world.Step(0.01);
    EXPECT_EQ(tile.memeImage->texture, c.shown ? Url(c.path) : "") << c.path;
  }
  EXPECT_TRUE(Logged("meme picture not shown: " + Url("/missing.png") + " (HTTP 404)"));
  EXPECT_TRUE(Logged("meme picture not shown: " + Url("/corrupt.png") + " (not a picture)"));
}

TEST_F(MemePictureTest, OnlyThePictureAskedForLastIsShown) {
  MemeCell tile(app, parent, "tile", true);
  // a.png is fetched over the network; b.png answers first from the loader's cache.
  bool cachedB = false;
  tile.LoadPicture(Url("/b.png"), [&] { return cachedB = true; });
  Wait([&] { return cachedB; });
  ASSERT_EQ(tile.memeImage->texture, Url("/b.png"));
  int answers = 0;
  tile.LoadPicture(Url("/a.png"), [&] { return ++answers, true; });
  tile.LoadPicture(Url("/b.png"), [&] { return ++answers, true; });
  Wait([&] { return answers == 2; });
  world.Step(0.01);
  EXPECT_EQ(tile.memeImage->texture, Url("/b.png")) << "the late answer for a.png is dropped";
}

TEST_F(MemePictureTest, PictureSignatures) {
  EXPECT_TRUE(LooksLikePicture(kPng));
  EXPECT_TRUE(LooksLikePicture("GIF89a....."));
  EXPECT_TRUE(LooksLikePicture(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
  EXPECT_FALSE(LooksLikePicture(""));
  EXPECT_FALSE(LooksLikePicture("\x89PN"));
  EXPECT_FALSE(LooksLikePicture("RIFF....WAVE"));
  EXPECT_FALSE(LooksLikePicture("<html></html>"));
}

}  // namespace
}  // namespace kv::match
