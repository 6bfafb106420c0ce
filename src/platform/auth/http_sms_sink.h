#pragma once
// A text-message sink that hands each one-time code to the SMS provider's HTTP endpoint:
//
//   POST <url>  {"to": "+91XXXXXXXXXX", "text": "Your Kavrel code is 123456"}
//   Authorization: Bearer <key>   (when a key file is named)
//
// The endpoint is a setting ("auth_sms_url"; kavrel_server --sms-url), the provider's key
// is read from the file "auth_sms_key_file" names. Sending never waits: the request goes
// out on the sink's own client and its outcome is a log line. Neither the code, the text
// nor the number is ever written to the log.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/auth/auth_service.h"

namespace kv::http {
class HttpClient;
}

namespace kv::auth {

struct HttpSmsSettings {
  std::string url;       // http://host[:port]/path; "" = not configured
  std::string key;       // the provider's key, "" = none sent
  int timeout_ms = 10000;

  // "auth_sms_url", "auth_sms_key_file", "auth_sms_timeout_ms"; problems go to *warnings.
  static HttpSmsSettings FromJson(const nlohmann::json& settings, std::vector<std::string>* warnings);
};

class HttpSmsSink : public TextMessageSink {
 public:
  explicit HttpSmsSink(HttpSmsSettings settings);
  ~HttpSmsSink() override;

  void Send(const std::string& phone, const std::string& text) override;

  // Messages the provider took (2xx) and those it did not or could not be reached for.
  uint64_t Delivered() const;
  uint64_t Failed() const;
  // Lines for the process log since the last call.
  std::vector<std::string> TakeLogLines();

 private:
  struct Shared;
  HttpSmsSettings settings_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<http::HttpClient> client_;
};

}  // namespace kv::auth
