/*
 * Reads JSON values strictly, builds and checks store paths, and keeps the server's log lines in
 * memory. IntMember and StringMember go through Member, which turns a missing key or a non-object
 * into null, so nested lookups can be chained without tests. The log methods here share one mutex.
 */
#include "server/util.h"

#include <cmath>
#include <iostream>

namespace kv::server {

std::optional<int64_t> AsInt(const Json& v) {
  constexpr int64_t kLimit = 1000000000000000LL;
  if (v.is_number_integer()) {
    int64_t x = 0;
    if (v.is_number_unsigned()) {
      // An unsigned number counts as an integer too, so the limit is tested before the cast, which
      // could turn a huge value negative.
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(kLimit)) return std::nullopt;
      x = static_cast<int64_t>(u);
    } else {
      x = v.get<int64_t>();
    }
    if (x > kLimit || x < -kLimit) return std::nullopt;
    return x;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 5.0 is read as 5, while 5.5, infinity and 1e16 give nullopt.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > static_cast<double>(kLimit)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The result refers into v or to the static null, so it must not be kept longer than v.
const Json& Member(const Json& v, const std::string& key) {
  static const Json kNull;  // immutable sentinel
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<int64_t> IntMember(const Json& v, const std::string& key) { return AsInt(Member(v, key)); }

std::optional<std::string> StringMember(const Json& v, const std::string& key) {
  const Json& m = Member(v, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool SafeKey(const std::string& key) {
  if (key.empty() || key.size() > 768) return false;
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and fail the control character
  // test.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f || c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

void ServerLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(text);
  if (echo_) std::cerr << "server: " << text << "\n";
}

std::vector<std::string> ServerLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool ServerLog::Contains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace kv::server
