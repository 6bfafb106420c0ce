#include "platform/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace kv {

std::optional<int64_t> WholeNumber(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::number_integer:
      return v.get<int64_t>();
    case Type::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Type::number_float: {
      const double d = v.get<double>();
      // 2^63 is exact as a double; int64 holds [-2^63, 2^63).
      constexpr double kTwoPow63 = 9223372036854775808.0;
      if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<int> WholeInt(const nlohmann::json& v) {
  auto n = WholeNumber(v);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<int64_t> WholeNumberOrText(const nlohmann::json& v) {
  if (!v.is_string()) return WholeNumber(v);
  const std::string& s = v.get_ref<const std::string&>();
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace kv
