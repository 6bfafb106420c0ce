/*
 * Loads the gateway credentials from a JSON file and produces the two proofs built on them: the
 * Basic authorization value and the HMAC signature of a body. Checking a signature recomputes it
 * with SignBody and compares the hex text, so both sides share one format.
 */
#include "server/gateway/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kv::server::gateway {

namespace {

std::string Base64(const std::string& in) {
  // Every started group of 3 bytes becomes 4 characters, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1. The returned length leaves the NUL out, so the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

std::string GatewayKeys::BasicAuth() const { return "Basic " + Base64(key_id + ":" + key_secret); }

std::optional<GatewayKeys> GatewayKeys::FromFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<GatewayKeys> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (path.empty()) return fail("no gateway key file configured");
  std::ifstream in(path);
  if (!in) return fail("gateway key file " + path + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return fail("gateway key file " + path + " is not a JSON object");
  GatewayKeys k;
  // A missing or non-string member stays empty, which Complete then rejects.
  auto take = [&](const char* name, std::string& into) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  take("key_id", k.key_id);
  take("key_secret", k.key_secret);
  take("webhook_secret", k.webhook_secret);
  if (!k.Complete()) return fail("gateway key file " + path + " lacks key_id, key_secret or webhook_secret");
  return k;
}

std::string SignBody(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa7 becomes "a7", and the 32-byte digest 64 characters.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

bool SignatureMatches(const std::string& key, const std::string& body, const std::string& signature) {
  // An HMAC under an empty key can be computed by anyone, so it proves nothing.
  if (key.empty()) return false;
  std::string expected = SignBody(key, body);
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace kv::server::gateway
