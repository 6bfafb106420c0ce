#pragma once
// ImageView loader with cache, per App: a picture address into image bytes (HTTP GET on real
// sockets through the App's HTTP client), kept in memory for the App's run so the same
// address is fetched once. Requests for an address already being fetched wait for that
// fetch. Only http:// addresses are fetched; any other form fails at once (logged).
// Completions run on the App's main thread. No fade: a loaded picture shows at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {
class App;
class TextureView;
}  // namespace kv

namespace kv::services {

struct LoadedImage {
  bool ok = false;
  int status = 0;
  std::string bytes;
  std::string error;
};

class ImageLoader {
 public:
  static ImageLoader& Of(App& app);
  using Done = std::function<void(std::shared_ptr<const LoadedImage>)>;

  void Load(App& app, const std::string& url, Done done);
  // Loads url into a raw image: on success its texture becomes the address. alive tells
  // whether the image still exists when the answer comes (the screen may have closed).
  void LoadInto(App& app, const std::string& url, TextureView* image, std::function<bool()> alive);

  int fetches() const { return fetches_; }
  int requests() const { return requests_; }
  bool Cached(const std::string& url) const;

 private:
  struct Inner {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const LoadedImage>> cache;
    std::map<std::string, std::vector<Done>> waiting;
    App* app = nullptr;
  };
  static void Finish(const std::shared_ptr<Inner>& in, const std::string& url, std::shared_ptr<const LoadedImage> img);
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
  int fetches_ = 0;
  int requests_ = 0;
};

}  // namespace kv::services
