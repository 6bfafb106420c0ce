#pragma once
// Small device services of one App, recorded so tests and the demo can read what the
// screens asked for. Each is per App: Analytics::Of(app), PushMessaging::Of(app) ...
//
//  * Analytics: events by name with at most one (name, integer) parameter.
//  * PushMessaging: the device token (made once per App, delivered on the main thread).
//  * DeepLinks: link-received events (Receive() stands for the system opening a link)
//    and short links built under the "link_domain" setting.
//  * ShareSheet: a text aimed at one app, or one file.
//
// Analytics may be logged from any thread; the others are main-thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/event.h"

namespace kv {
class App;
}

namespace kv::services {

struct AnalyticsEvent {
  std::string name;
  std::string param;  // "" when the event has none
  int64_t value = 0;
};

class Analytics {
 public:
  static Analytics& Of(App& app);
  void TrackEvent(const std::string& name);
  void TrackEvent(const std::string& name, const std::string& param, int64_t value);
  std::vector<AnalyticsEvent> Events() const;
  int Count(const std::string& name) const;
  // The last event of that name, if any.
  std::optional<AnalyticsEvent> Last(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<AnalyticsEvent> events_;
};

class PushMessaging {
 public:
  static PushMessaging& Of(App& app);
  // Asks for the device token; done(token) runs on the main thread.
  void FetchToken(App& app, std::function<void(const std::string&)> done);
  int token_requests() const { return requests_; }
  const std::string& token() const { return token_; }

 private:
  int requests_ = 0;
  std::string token_;
};

class DeepLinks {
 public:
  static DeepLinks& Of(App& app);
  // Link-received event (the handler gets the link address).
  Event<const std::string&> on_link;
  // The system hands the App a link: every subscriber runs.
  void Receive(const std::string& url) { on_link.Fire(url); }
  // A short link for long_url under domain (posted to the main thread): "<domain>/<8 chars>".
  void BuildShortLink(App& app, const std::string& long_url, std::function<void(bool ok, const std::string& link)> done);
  // The long address a short link stands for.
  std::optional<std::string> Resolve(const std::string& short_link) const;

 private:
  std::map<std::string, std::string> links_;
};

struct ShareRequest {
  std::string text;
  std::string target_app;  // package aimed at ("" any)
  std::string file_path;   // one file, when shared
};

class ShareSheet {
 public:
  static ShareSheet& Of(App& app);
  void ShareText(const std::string& text, const std::string& target_app);
  void ShareFile(const std::string& path);
  const std::vector<ShareRequest>& Requests() const { return requests_; }

 private:
  std::vector<ShareRequest> requests_;
};

}  // namespace kv::services
