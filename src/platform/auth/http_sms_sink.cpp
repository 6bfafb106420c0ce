/*
 * Turns each one-time code message into a JSON POST to a configured provider address. Settings are
 * parsed leniently: a bad value adds a warning and leaves the field at its default or empty
 * instead of throwing. Send returns nothing about the outcome; the request's callback records it
 * as a counter and a log line in a state block that sink and callbacks own together. The owner
 * collects those lines by polling.
 */
#include "platform/auth/http_sms_sink.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/http/client.h"

namespace kv::auth {

struct HttpSmsSink::Shared {
  // Atomic, so the counters can be read without taking mu, which guards only lines.
  std::atomic<uint64_t> delivered{0}, failed{0};
  std::mutex mu;
  std::vector<std::string> lines;
  void Say(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    // Past 1000 uncollected lines new ones are dropped, while the counters go on counting.
    if (lines.size() < 1000) lines.push_back(std::move(line));
  }
};

HttpSmsSettings HttpSmsSettings::FromJson(const nlohmann::json& j, std::vector<std::string>* warnings) {
  HttpSmsSettings s;
  auto warn = [&](const std::string& w) {
    if (warnings) warnings->push_back(w);
  };
  if (!j.is_object()) return s;
  if (auto it = j.find("auth_sms_url"); it != j.end() && it->is_string()) {
    kv::http::Url parsed;
    std::string why;
    bool ok = kv::http::ParseUrl(it->get<std::string>(), parsed, &why);
    // An https address parses but is refused here, leaving url empty, so Send later counts a
    // failure for each code.
    if (ok && parsed.scheme != "http") {
      ok = false;
      why = "scheme " + parsed.scheme;
    }
    if (ok) {
      s.url = it->get<std::string>();
    } else if (!it->get<std::string>().empty()) {
      warn("auth_sms_url is not an http:// address (" + why + "); codes are not sent");
    }
  }
  if (auto it = j.find("auth_sms_key_file"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::ifstream in(it->get<std::string>(), std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    // Trailing newlines and spaces are cut because the key goes into a header value as it stands.
    // An unreadable file leaves the key empty, and requests then carry no Authorization header.
    std::string key = ss.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (!in || key.empty()) warn("cannot read the SMS provider's key file " + it->get<std::string>());
    s.key = key;
  }
  if (auto it = j.find("auth_sms_timeout_ms"); it != j.end()) {
    // 120000 is accepted; 0, 120001 and 1.5 are warned about and keep the default.
    if (it->is_number_integer() && it->get<int64_t>() > 0 && it->get<int64_t>() <= 120000)
      s.timeout_ms = static_cast<int>(it->get<int64_t>());
    else
      warn("auth_sms_timeout_ms takes a whole number of milliseconds up to 120000");
  }
  return s;
}

HttpSmsSink::HttpSmsSink(HttpSmsSettings settings)
    : settings_(std::move(settings)), shared_(std::make_shared<Shared>()),
      client_(std::make_unique<http::HttpClient>()) {}

HttpSmsSink::~HttpSmsSink() = default;

void HttpSmsSink::Send(const std::string& phone, const std::string& text) {
  if (settings_.url.empty()) {
    ++shared_->failed;
    shared_->Say("sms: no provider address set; a code was not sent");
    return;
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!settings_.key.empty()) req.headers.emplace_back("Authorization", "Bearer " + settings_.key);
  req.body = nlohmann::json{{"to", phone}, {"text", text}}.dump();
  req.timeout = std::chrono::milliseconds(settings_.timeout_ms);
  // The outcome only: the provider's answer may echo the message, so its body stays out.
  client_->Send(std::move(req), [shared = shared_](http::ClientResult r) {
    // A 204 counts as delivered, a 404 as failed.
    if (r.completed && r.status >= 200 && r.status < 300) {
      ++shared->delivered;
      shared->Say("sms: a code was handed to the provider (" + std::to_string(r.status) + ")");
    } else {
      ++shared->failed;
      shared->Say(r.completed ? "sms: the provider refused a code (" + std::to_string(r.status) + ")"
                              : "sms: the provider cannot be reached (" + (r.timed_out ? std::string("timed out") : r.error) + ")");
    }
  });
}

uint64_t HttpSmsSink::Delivered() const { return shared_->delivered.load(); }
uint64_t HttpSmsSink::Failed() const { return shared_->failed.load(); }

std::vector<std::string> HttpSmsSink::TakeLogLines() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  std::vector<std::string> out;
  // The swap empties the buffer under the lock, so each line is handed out once and the room for
  // 1000 is free again.
  out.swap(shared_->lines);
  return out;
}

}  // namespace kv::auth
