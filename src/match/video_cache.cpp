/*
 * Keeps downloaded meme clips as files in one folder, named by a hash of their address, so that no
 * index is needed and a lookup is just a check of the disk. Download answers from the folder when
 * Has finds the clip; otherwise it fetches the body and hands it to Store on the main thread.
 * Store checks size and form, puts the file in place and calls Trim to bring the folder back under
 * its total limit.
 */
#include "match/video_cache.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "platform/http/api_controller.h"
#include "platform/http/client.h"
#include "platform/settings.h"

namespace kv::match {

namespace fs = std::filesystem;

namespace {
uint64_t Fnv1a(const std::string& s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
std::string ReadHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}
}  // namespace

bool LooksLikeClip(const std::string& body) {
  if (body.size() < 12 || body.compare(4, 4, "ftyp") != 0) return false;
  // The first four bytes are a big-endian box size that counts its own 8-byte header, so 00 00 00
  // 18 means 24 and needs at least 24 bytes of body. The unsigned char casts keep bytes of 0x80
  // and above from turning negative and spoiling the higher bits.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(body[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(body[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(body[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(body[3]));
  return box >= 8 && box <= body.size();
}

VideoCache::VideoCache(std::string folder, uint64_t max_file_bytes, uint64_t max_total_bytes)
    : folder_(std::move(folder)), max_file_bytes_(max_file_bytes), max_total_bytes_(max_total_bytes) {}

VideoCache& VideoCache::Of(App& app) {
  struct Holder {
    std::unique_ptr<VideoCache> cache;
  };
  auto& h = app.State<Holder>();
  // The limits are read from the settings once, at the first use in this App; later changes to
  // them do not reach the existing cache.
  if (!h.cache) {
    auto& s = app.settings();
    h.cache = std::make_unique<VideoCache>(
        app.engine().persistent_folder() + "/meme_videos",
        static_cast<uint64_t>(s.GetInt("meme_video_max_bytes", static_cast<int64_t>(kDefaultMaxFileBytes))),
        static_cast<uint64_t>(s.GetInt("meme_video_cache_bytes", static_cast<int64_t>(kDefaultMaxTotalBytes))));
  }
  return *h.cache;
}

// Two hashes with different seeds give 32 hex digits, which with the terminator fit the 40-byte
// buffer. Changing a seed or the format would leave the clips already stored unfindable under
// their addresses.
std::string VideoCache::FileName(const std::string& url) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(Fnv1a(url, 14695981039346656037ull)),
                static_cast<unsigned long long>(Fnv1a(url, 0x84222325cbf29ce4ull)));
  return std::string(buf) + ".mp4";
}

std::string VideoCache::FilePath(const std::string& url) const { return folder_ + "/" + FileName(url); }

bool VideoCache::Has(const std::string& url) {
  std::error_code ec;
  std::string path = FilePath(url);
  if (!fs::is_regular_file(path, ec)) return false;
  if (LooksLikeClip(ReadHead(path, 64))) return true;
  fs::remove(path, ec);  // a corrupt file is replaced by the next download
  return false;
}

bool VideoCache::Store(const std::string& url, const std::string& body, std::string* why) {
  auto fail = [why](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  if (body.size() > max_file_bytes_) return fail("the clip is larger than " + std::to_string(max_file_bytes_) + " bytes");
  if (!LooksLikeClip(body)) return fail("the download is not a clip");
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // The body goes to a temporary name in the same folder first, so a half-written clip never
  // stands under the name that Has looks up.
  std::string tmp = folder_ + "/.part" + std::to_string(++temp_counter_);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    // A failed open, write or flush all show up in the stream's state, so this one test covers
    // them.
    if (!out) {
      fs::remove(tmp, ec);
      return fail("the clip could not be written");
    }
  }
  fs::rename(tmp, FilePath(url), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("the clip could not be put in place");
  }
  Trim(FilePath(url));
  return true;
}

uint64_t VideoCache::TotalBytes() const {
  std::error_code ec;
  uint64_t total = 0;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

void VideoCache::Trim(const std::string& keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  uint64_t total = 0;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    total += it->file_size(ec);
    files.emplace_back(it->last_write_time(ec), it->path());
  }
  // Oldest write time goes first. With a limit of 100 and files of 40, 50 and 30 from old to new,
  // the total of 120 drops to 80 once the 40 is removed, and the loop stops.
  std::sort(files.begin(), files.end());
  for (const auto& [t, path] : files) {
    if (total <= max_total_bytes_) break;
    if (path == fs::path(keep)) continue;  // the clip just stored stays
    uint64_t size = fs::file_size(path, ec);
    // file_size gives the largest possible value on an error; the min then takes the total to 0
    // instead of letting it wrap round.
    if (fs::remove(path, ec)) total -= std::min(total, size);
  }
}

void VideoCache::Download(App& app, const std::string& url, std::function<bool()> alive,
                          std::function<void(bool, const std::string&)> done) {
  // On a hit done runs before Download returns, and alive is not asked.
  if (Has(url)) {
    if (done) done(true, "");
    return;
  }
  ++downloads_;
  http::ClientRequest req;
  req.url = url;
  App* a = &app;
  http::AppHttpClient(app).Send(req, [a, this, url, alive = std::move(alive), done = std::move(done)](
                                          http::ClientResult r) {
    a->RunOnMain([a, this, url, alive, done, r = std::move(r)] {
      std::string why;
      bool ok = false;
      if (!r.completed) why = r.error.empty() ? "no answer" : r.error;
      else if (r.status < 200 || r.status >= 300) why = "HTTP status " + std::to_string(r.status);
      else ok = Store(url, r.body, &why);
      if (!ok) a->engine().Log("meme video " + url + " not cached: " + why);
      // The clip has been stored by this point, so a caller that has gone away loses only its
      // callback and not the downloaded file.
      if (alive && !alive()) return;
      if (done) done(ok, why);
    });
  });
}

}  // namespace kv::match
