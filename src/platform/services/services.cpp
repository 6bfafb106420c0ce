/*
 * Keeps what the screens ask of four small services in memory, each instance found through
 * App::State. Events, links and share requests are stored or looked up directly, while token and
 * short-link answers go back through RunOnMain. The event list has a mutex, held by each method
 * that touches it; the other services take no lock. BuildShortLink fills the map that Resolve
 * reads.
 */
#include "platform/services/services.h"

#include "platform/app.h"
#include "platform/auth/auth_service.h"

namespace kv::services {

Analytics& Analytics::Of(App& app) { return app.State<Analytics>(); }

void Analytics::TrackEvent(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({name, "", 0});
}

void Analytics::TrackEvent(const std::string& name, const std::string& param, int64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({name, param, value});
}

// Returns a copy, so the caller can walk it without the lock while other threads keep appending.
std::vector<AnalyticsEvent> Analytics::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

int Analytics::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& e : events_) n += e.name == name;
  return n;
}

std::optional<AnalyticsEvent> Analytics::Last(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == name) return *it;
  return std::nullopt;
}

PushMessaging& PushMessaging::Of(App& app) { return app.State<PushMessaging>(); }

void PushMessaging::FetchToken(App& app, std::function<void(const std::string&)> done) {
  ++requests_;
  // Made on the first request and kept, so later requests deliver the same token.
  if (token_.empty()) token_ = "pt_" + auth::RandomHex(20);
  app.RunOnMain([done, t = token_] {
    if (done) done(t);
  });
}

DeepLinks& DeepLinks::Of(App& app) { return app.State<DeepLinks>(); }

void DeepLinks::BuildShortLink(App& app, const std::string& long_url,
                               std::function<void(bool, const std::string&)> done) {
  std::string domain = app.settings().GetString("link_domain", "");
  if (domain.empty() || long_url.empty()) {
    // A refusal is posted as well, so done is reached the same way in both outcomes.
    app.RunOnMain([done] {
      if (done) done(false, "");
    });
    return;
  }
  std::string link = domain + "/" + auth::RandomHex(4);
  // Stored before the answer is posted, so Resolve knows the link by the time done runs.
  links_[link] = long_url;
  app.RunOnMain([done, link] {
    if (done) done(true, link);
  });
}

std::optional<std::string> DeepLinks::Resolve(const std::string& short_link) const {
  auto it = links_.find(short_link);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

ShareSheet& ShareSheet::Of(App& app) { return app.State<ShareSheet>(); }

void ShareSheet::ShareText(const std::string& text, const std::string& target_app) {
  requests_.push_back({text, target_app, ""});
}

void ShareSheet::ShareFile(const std::string& path) { requests_.push_back({"", "", path}); }

}  // namespace kv::services
