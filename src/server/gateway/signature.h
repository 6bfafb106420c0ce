#pragma once
// The gateway's keys and the signature of its notifications.
//
// Keys live in a key file (a JSON object), never in the code or the settings file:
//   {"key_id": "...", "key_secret": "...", "webhook_secret": "..."}
// key_id is public (the checkout is opened with it); key_secret authenticates the
// server functions to the gateway's REST interface (HTTP basic authentication);
// webhook_secret signs the gateway's notifications: hex HMAC-SHA256 of the exact body,
// sent in the header "X-Gateway-Signature". None of the secrets is ever logged.
#include <optional>
#include <string>

namespace kv::server::gateway {

inline constexpr const char* kSignatureHeader = "X-Gateway-Signature";

struct GatewayKeys {
  std::string key_id;
  std::string key_secret;
  std::string webhook_secret;
  bool Complete() const { return !key_id.empty() && !key_secret.empty() && !webhook_secret.empty(); }
  // "Basic " + Base64(key_id:key_secret).
  std::string BasicAuth() const;
  // None (with *error) when the file cannot be read or lacks a member.
  static std::optional<GatewayKeys> FromFile(const std::string& path, std::string* error = nullptr);
};

// Lower-case hex HMAC-SHA256 of body under key.
std::string SignBody(const std::string& key, const std::string& body);
// True when signature is the body's signature under key; compared in constant time.
bool SignatureMatches(const std::string& key, const std::string& body, const std::string& signature);

}  // namespace kv::server::gateway
