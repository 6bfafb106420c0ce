/*
 * Runs one meme picture in either of two roles, chosen by listItem at construction. createVid
 * notes a clip's address and asks the VideoCache for the file; Upkeep, called repeatedly, then
 * turns the video picture on or off as the file and the preview claim allow. List tiles borrow the
 * one player in MemeShared: PlayGIF claims it by writing the tile's cellId to gifPlayerIndex, and
 * LoopReached gives the claim up after the second play. Answers that arrive late check alive_,
 * which the destructor sets to false, before they touch the tile.
 */
#include "match/meme_cell.h"

#include <filesystem>

#include "match/video_cache.h"
#include "platform/app.h"
#include "platform/schema.h"
#include "platform/services/image_loader.h"

namespace kv::match {

namespace {
// Small node builders of this file (plain nodes, laid out by the scene).
Node& MemePanel(Node& parent, const std::string& name) {
  Node& n = parent.AddChild(name);
  n.Add<ImageView>();
  return n;
}
Label& MemeLabel(Node& parent, const std::string& name, const std::string& text = "") {
  Label& l = parent.AddChild(name).Add<Label>();
  l.text = text;
  return l;
}
Button& MemeButton(Node& parent, const std::string& name, const std::string& caption) {
  Node& n = MemePanel(parent, name);
  Button& b = n.Add<Button>();
  MemeLabel(n, "Text", caption);
  return b;
}
}  // namespace

bool LooksLikePicture(const std::string& b) {
  auto starts = [&b](std::string_view sig) { return b.size() >= sig.size() && b.compare(0, sig.size(), sig) == 0; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
  if (starts("\xFF\xD8\xFF")) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  // Bytes 4 to 7 of a WebP file hold a length that varies, so they are skipped. As with the other
  // formats only the start is checked, so a picture cut off further on still passes.
  return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
}

MemeCell::MemeCell(App& a, Node& parent, const std::string& name, bool listItem) : app(a), isListItem(listItem) {
  node = &parent.AddChild(name);
  memeImage = &node->AddChild("memeImage").Add<TextureView>();
  textBGImage = MemePanel(*node, "textBGImage").Get<ImageView>();
  memeLabel = &MemeLabel(textBGImage->node(), "memeLabel");
  chatBGImage = MemePanel(*node, "chatBGImage").Get<ImageView>();
  chatLabel = &MemeLabel(chatBGImage->node(), "chatLabel");
  chatBGImage->node().SetVisible(false);
  gifImage = &node->AddChild("gifImage").Add<TextureView>();
  gifImage->enabled = false;
  if (listItem) {
    tapButton = &MemeButton(*node, "memeButton", "");
    tapButton->on_click.AddListener([this] { sendMeme(); });
    gifButton = &MemeButton(*node, "gifButton", "PLAY");
    gifButton->node().SetVisible(false);
  } else {
    // Only a seat display owns a player. A list tile's videoPlayer stays null until PlayGIF
    // borrows the shared one, and until then Upkeep returns early for it.
    videoPlayer = &node->AddChild("videoPlayer").Add<VideoView>();
  }
  // Creation: the play button previews; the throw toggle starts false.
  if (gifButton) gifButton->on_click.AddListener([this] { PlayGIF(); });
  trigger = false;
}

MemeShared& MemeCell::shared() { return app.State<MemeShared>(); }

// With present false only the panel is hidden and the label keeps its old text; with present true
// and an empty text the label is emptied and the panel hidden as well.
void MemeCell::SetCaption(const std::string& text, bool present) {
  textBGImage->node().SetVisible(present && !text.empty());
  if (present) memeLabel->text = text;
}

void MemeCell::LoadPicture(const std::string& url, std::function<bool()> alive) {
  pictureUrl_ = url;
  std::weak_ptr<bool> self = alive_;
  services::ImageLoader::Of(app).Load(app, url, [this, self, url, alive](std::shared_ptr<const services::LoadedImage> img) {
    // The tile may be gone by now, so the weak flag has to be asked before any member is read.
    if (self.expired() || !*self.lock() || (alive && !alive())) return;
    if (url != pictureUrl_) return;  // the tile shows another meme since
    if (img->ok && LooksLikePicture(img->bytes)) {
      memeImage->texture = url;
      return;
    }
    app.engine().Log("meme picture not shown: " + url.substr(0, 200) + " (" +
                     (img->ok ? std::string("not a picture") : img->error) + ")");
    memeImage->texture.clear();
  });
}

void MemeCell::sendMeme() {
  // The flag starts false, so the first throw sends "True" and the second "False": throwing the
  // same meme twice from this tile still writes two different values.
  trigger = !trigger;
  namespace sig = kv::schema::meme_signal;
  nlohmann::json signal = {{std::string(sig::kId), memeId}, {std::string(sig::kToggle), trigger ? "True" : "False"}};
  app.engine().Log("analytics meme_sent meme_id=" + memeId);
  if (OnMemeTap) OnMemeTap(memeId, "");
  if (reference.Valid()) reference.Child(kv::schema::play::kMemes).SetValue(signal);
}

void MemeCell::createVid(const std::string& url) {
  videoURL = url;
  hasVideo = true;
  if (isListItem) {
    if (gifButton) gifButton->node().SetVisible(true);
  } else if (videoPlayer) {
    renderTexture = node->name() + "/rt" + std::to_string(++textures_);
    videoPlayer->target = renderTexture;
    gifImage->texture = renderTexture;
    gifImage->enabled = true;
    videoPlayer->url = VideoCache::Of(app).FileUrl(url);
  }
  DownloadVideo(url);
}

void MemeCell::DownloadVideo(const std::string& url) {
  auto& cache = VideoCache::Of(app);
  if (cache.Has(url)) {
    shared().videoPlayers[url] = true;
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The completion handler uses the tile without a check of its own because Download asks the
  // alive function right before calling it.
  cache.Download(app, url, [alive] { return !alive.expired() && *alive.lock(); },
                 [this, url](bool ok, const std::string&) {
                   if (ok) shared().videoPlayers[url] = true;
                 });
}

void MemeCell::PlayGIF() {
  auto& s = shared();
  if (!s.videoPlayer) return;
  renderTexture = node->name() + "/rt" + std::to_string(++textures_);
  videoPlayer = s.videoPlayer;
  videoPlayer->target = renderTexture;
  gifImage->texture = renderTexture;
  loopCount = 0;
  if (loop_listener_) videoPlayer->on_end.RemoveListener(loop_listener_);
  std::weak_ptr<bool> alive = alive_;
  loop_listener_ = videoPlayer->on_end.AddListener([this, alive](VideoView& p) {
    if (auto a = alive.lock(); a && *a) LoopReached(p);
  });
  videoPlayer->url = VideoCache::Of(app).FileUrl(videoURL);
  // This only stakes the claim; the picture is switched on by Upkeep, once the file is in the
  // cache.
  s.gifPlayerIndex = cellId;
}

void MemeCell::LoopReached(VideoView& player) {
  // The listener stays on the shared player after another tile takes it over, so the end of a clip
  // with a different address must not count here.
  if (player.url != VideoCache::Of(app).FileUrl(videoURL)) return;
  int before = loopCount++;
  // The old count is 0 at the first end and 1 at the second, so the claim is released after two
  // plays.
  if (before == 1) {
    shared().gifPlayerIndex = -1;
    gifImage->enabled = false;
  }
}

bool MemeCell::FileReady() {
  bool ready = VideoCache::Of(app).Has(videoURL);
  if (ready) shared().videoPlayers[videoURL] = true;
  return ready;
}

void MemeCell::Upkeep() {
  // FileReady comes last because it goes to the disk, which the cheaper tests spare most tiles
  // without a clip.
  if (!hasVideo || !videoPlayer || videoURL.empty() || !FileReady()) return;
  if (!isListItem || cellId == shared().gifPlayerIndex) {
    if (!gifImage->enabled) {
      gifImage->enabled = true;
      std::string file = VideoCache::Of(app).FileUrl(videoURL);
      if (videoPlayer->url != file) videoPlayer->url = file;
    }
  } else if (gifImage->enabled) {
    gifImage->enabled = false;
    gifImage->texture.clear();
  }
}

}  // namespace kv::match
