/*
 * Fetches pictures over HTTP and shares one result among all callers that ask for the same URL.
 * Load answers from the cache or queues the callback; the first caller in the queue starts the
 * fetch, and Finish stores the result and hands it to the queue through RunOnMain. Failures are
 * cached like pictures, so a cached failure is answered without a new fetch.
 */
#include "platform/services/image_loader.h"

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "platform/http/api_controller.h"
#include "platform/http/client.h"

namespace kv::services {

ImageLoader& ImageLoader::Of(App& app) {
  auto& l = app.State<ImageLoader>();
  l.inner_->app = &app;
  return l;
}

bool ImageLoader::Cached(const std::string& url) const {
  std::lock_guard<std::mutex> lock(inner_->mu);
  return inner_->cache.count(url) > 0;
}

void ImageLoader::Load(App& app, const std::string& url, Done done) {
  inner_->app = &app;
  ++requests_;
  {
    std::lock_guard<std::mutex> lock(inner_->mu);
    if (auto it = inner_->cache.find(url); it != inner_->cache.end()) {
      app.RunOnMain([done, img = it->second] {
        if (done) done(img);
      });
      return;
    }
    // Even an empty callback is queued, because the list's size tells whether a fetch has begun.
    auto& w = inner_->waiting[url];
    w.push_back(std::move(done));
    if (w.size() > 1) return;  // a fetch is under way
  }
  // The lock is released by here; Finish takes the same non-recursive mutex.
  http::Url parsed;
  std::string why;
  if (!http::ParseUrl(url, parsed, &why) || parsed.scheme != "http") {
    auto img = std::make_shared<LoadedImage>();
    img->error = why.empty() ? "only http:// pictures are fetched" : why;
    app.engine().Log("image loader: not fetched: " + url.substr(0, 200) + " (" + img->error + ")");
    Finish(inner_, url, img);
    return;
  }
  ++fetches_;
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::milliseconds(10000);
  // A weak pointer keeps a pending request from prolonging the loader's state.
  std::weak_ptr<Inner> weak = inner_;
  http::AppHttpClient(app).Send(req, [weak, url](http::ClientResult r) {
    auto in = weak.lock();
    if (!in) return;  // the App has gone
    auto img = std::make_shared<LoadedImage>();
    img->ok = r.completed && r.status >= 200 && r.status < 300;
    img->status = r.status;
    img->error = r.completed ? (img->ok ? "" : "HTTP " + std::to_string(r.status)) : r.error;
    if (img->ok) img->bytes = std::move(r.body);
    Finish(in, url, img);
  });
}

// Caching the result and emptying the queue under one lock means a concurrent Load finds either
// the queue or the cached result, so no callback is lost between them.
void ImageLoader::Finish(const std::shared_ptr<Inner>& in, const std::string& url, std::shared_ptr<const LoadedImage> img) {
  std::vector<Done> waiting;
  App* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(in->mu);
    in->cache[url] = img;
    waiting.swap(in->waiting[url]);
    in->waiting.erase(url);
    app = in->app;
  }
  app->RunOnMain([waiting, img] {
    for (auto& d : waiting)
      if (d) d(img);
  });
}

// alive is asked on delivery, before the raw image pointer is touched; without an alive function
// the texture is never set.
void ImageLoader::LoadInto(App& app, const std::string& url, TextureView* image, std::function<bool()> alive) {
  Load(app, url, [image, alive, url](std::shared_ptr<const LoadedImage> img) {
    if (!img->ok || !alive || !alive()) return;
    image->texture = url;
  });
}

}  // namespace kv::services
