// Screen capture and PNG files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/engine/capture.h"
#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

TEST(EngineCapture, DrawsVisibleImagesInOrderAndRoundTripsThroughPng) {
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();
  e.SetScreenSize(200, 100);
  Node& bg = e.CreateNode("bg");
  // A position is the node's centre and y grows upwards, so a 200 by 100 node at (100, 50) spans
  // the screen exactly.
  bg.SetPosition({100, 50, 0});  // the whole screen: the origin is its bottom-left corner
  bg.SetSize({200, 100});
  bg.Add<ImageView>().color = Color(1, 0, 0);
  Node& bar = bg.AddChild("bar");  // right half of the screen, half filled from its left
  // Relative to the parent's centre this puts the bar's centre at x 150. It covers x 100 to 200,
  // and the half fill colours only 100 to 150.
  bar.SetLocalPosition({50, 0, 0});
  bar.SetSize({100, 100});
  auto& fill = bar.Add<ImageView>();
  fill.color = Color(0, 0, 1);
  fill.SetFill(0.5f);
  Node& hidden = e.CreateNode("hidden");
  hidden.SetSize({200, 100});
  hidden.Add<ImageView>().color = Color(0, 1, 0);
  hidden.SetVisible(false);
  Node& veil = e.CreateNode("veil");  // top-left quarter, half transparent white
  veil.SetPosition({50, 75, 0});
  veil.SetSize({100, 50});
  veil.Add<TextureView>().color = Color(1, 1, 1, 0.5f);

  RgbImage img = CaptureScreen(e);
  ASSERT_EQ(img.width, 200);
  ASSERT_EQ(img.height, 100);
  // Image rows count from the top, so row 90 lies near the bottom of the screen and row 10 falls
  // under the veil.
  EXPECT_EQ(img.Pixel(10, 90), (std::vector<uint8_t>{255, 0, 0}));      // background
  EXPECT_EQ(img.Pixel(120, 50), (std::vector<uint8_t>{0, 0, 255}));     // filled part
  EXPECT_EQ(img.Pixel(180, 50), (std::vector<uint8_t>{255, 0, 0}));     // unfilled part
  // Half of white over red leaves red at 255 and lifts green and blue from 0 to 127.5, rounded to
  // 128.
  EXPECT_EQ(img.Pixel(10, 10), (std::vector<uint8_t>{255, 128, 128}));  // blended veil
  // A position outside the picture reads as black.
  EXPECT_EQ(img.Pixel(-1, 0), (std::vector<uint8_t>{0, 0, 0}));

  std::string path = e.temporary_folder() + "/shared img.png";
  std::string err;
  ASSERT_TRUE(WritePng(img, path, &err)) << err;
  RgbImage back;
  ASSERT_TRUE(ReadPng(path, back, &err)) << err;
  EXPECT_EQ(back.width, 200);
  EXPECT_EQ(back.rgb, img.rgb);

  RgbImage small = CaptureScreen(e, 0.25f);
  EXPECT_EQ(small.width, 50);
  // At a quarter scale this is about (120, 48) on the full screen, inside the filled part.
  EXPECT_EQ(small.Pixel(30, 12), (std::vector<uint8_t>{0, 0, 255}));
}

TEST(EngineCapture, BadPicturesAndFilesFailCleanly) {
  RgbImage empty;
  EXPECT_TRUE(EncodePng(empty).empty());
  std::string err;
  EXPECT_FALSE(WritePng(empty, "/tmp/never.png", &err));
  EXPECT_FALSE(err.empty());
  // This picture is valid, so the write can fail only because of the missing folder.
  RgbImage one{1, 1, {1, 2, 3}};
  EXPECT_FALSE(WritePng(one, "/nonexistent-dir/x.png", &err));
  auto bytes = EncodePng(one);
  ASSERT_GT(bytes.size(), 8u);
  // A PNG file starts with an eight-byte signature whose second byte is P.
  EXPECT_EQ(bytes[1], 'P');

  auto junk = std::filesystem::temp_directory_path() / "kv-capture-junk.png";
  std::ofstream(junk) << "not a png at all";
  RgbImage out;
  EXPECT_FALSE(ReadPng(junk.string(), out, &err));
  EXPECT_FALSE(ReadPng("/nonexistent.png", out, &err));
  std::filesystem::remove(junk);
}

}  // namespace
}  // namespace kv
