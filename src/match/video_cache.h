#pragma once
// VideoCache: the meme clips on the phone, one file per video address under
// <persistent folder>/meme_videos. The file name is a digest of the address (32 hex
// digits + ".mp4"), never built from the address's own characters, so no address can
// name a path outside the folder. A download is written to a temporary file and renamed
// into place only when whole and plausible (an MP4 "ftyp" box first), so a partial or
// corrupt download is never shown; a cached file that is not a clip is removed and
// fetched again. The folder is bounded: over max_total_bytes the oldest files go.
//
// Download (main thread): an HTTP GET through the App's HTTP client, bodies over
// max_file_bytes refused; done runs on the App's main thread unless alive() is false.
#include <cstdint>
#include <functional>
#include <string>

namespace kv {
class App;
}

namespace kv::match {

class VideoCache {
 public:
  static constexpr uint64_t kDefaultMaxFileBytes = 8u << 20;
  static constexpr uint64_t kDefaultMaxTotalBytes = 64u << 20;

  explicit VideoCache(std::string folder, uint64_t max_file_bytes = kDefaultMaxFileBytes,
                      uint64_t max_total_bytes = kDefaultMaxTotalBytes);
  // The App's cache (folder below its persistent folder; limits from the settings
  // "meme_video_max_bytes" and "meme_video_cache_bytes").
  static VideoCache& Of(App& app);

  static std::string FileName(const std::string& url);
  std::string FilePath(const std::string& url) const;
  std::string FileUrl(const std::string& url) const { return "file://" + FilePath(url); }
  // A whole, plausible clip is cached for url (a file there that is not one is removed).
  bool Has(const std::string& url);
  // Puts a downloaded body in place; false with *why when it is too large or not a clip.
  bool Store(const std::string& url, const std::string& body, std::string* why);
  // Bytes of every cached file.
  uint64_t TotalBytes() const;
  const std::string& folder() const { return folder_; }

  // Fetches url unless cached. done(ok, why) on the main thread.
  void Download(App& app, const std::string& url, std::function<bool()> alive,
                std::function<void(bool, const std::string&)> done);
  int downloadsStarted() const { return downloads_; }

 private:
  // Removes the oldest files, never keep, until the folder is within its bound.
  void Trim(const std::string& keep);

  std::string folder_;
  uint64_t max_file_bytes_, max_total_bytes_;
  int downloads_ = 0;
  uint64_t temp_counter_ = 0;
};

// True when body starts like an MP4 file (a "ftyp" box of a sane size).
bool LooksLikeClip(const std::string& body);

}  // namespace kv::match
