#pragma once
// MemeCell: one meme picture of the match screen, in two roles. As a list tile of the
// meme panel a tap throws the meme (the seat's signal memes = {id, t}, t flipped at each
// throw) and its play button previews the video twice on the screen's shared preview
// player. As a seat's meme display over the board it shows a thrown meme or a chat
// message, playing a video from the cache as soon as the file is there.
//
// Video clips come from the VideoCache (video_cache.h); the per-frame upkeep (Upkeep)
// switches the video picture on once the file exists and off for a list tile whose
// preview another tile took. Main thread only.
#include <functional>
#include <map>
#include <string>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::match {

// Whether bytes begin as a picture the tiles can show (PNG, JPEG, GIF or WebP).
bool LooksLikePicture(const std::string& bytes);

// The match screen's values shared by all tiles (class-wide, per App).
struct MemeShared {
  int gifPlayerIndex = -1;               // cellId of the list tile previewing, -1 for none
  VideoView* videoPlayer = nullptr;    // the shared preview player ("vid")
  std::map<std::string, bool> videoPlayers;  // addresses known to be in the cache
};

class MemeCell {
 public:
  // Builds the tile's nodes under parent, named name.
  MemeCell(App& app, Node& parent, const std::string& name, bool listItem);

  // Loads the meme's picture into memeImage through the App's image loader (cached, no
  // fade). A failed download or a body that is not a picture is logged and leaves the
  // tile without a picture (an earlier meme's is cleared); alive tells whether the tile
  // is still wanted when the answer comes.
  void LoadPicture(const std::string& url, std::function<bool()> alive = {});
  void sendMeme();
  void createVid(const std::string& url);
  void DownloadVideo(const std::string& url);
  void PlayGIF();
  void LoopReached(VideoView& player);
  void Upkeep();
  // Hides the caption and the chat bubble and clears the picture.
  void SetCaption(const std::string& text, bool present);

  App& app;
  Node* node = nullptr;
  int cellId = 0;
  TextureView* memeImage = nullptr;
  ImageView* textBGImage = nullptr;
  Label* memeLabel = nullptr;
  ImageView* chatBGImage = nullptr;
  Label* chatLabel = nullptr;
  std::string memeId;
  db::DatabaseReference reference;  // the own seat node
  std::function<void(const std::string&, const std::string&)> OnMemeTap;
  VideoView* videoPlayer = nullptr;
  TextureView* gifImage = nullptr;
  std::string renderTexture;
  bool trigger = false;
  bool hasVideo = false;
  bool isListItem = false;
  std::string videoURL;
  Button* gifButton = nullptr;
  Button* tapButton = nullptr;
  int loopCount = 0;
  bool popRunning = false;  // the display's pop tween

 private:
  MemeShared& shared();
  bool FileReady();
  std::string pictureUrl_;  // the picture asked for last
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t loop_listener_ = 0;
  int textures_ = 0;

 public:
  ~MemeCell() { *alive_ = false; }
};

}  // namespace kv::match
