/*
 * Holds one JSON object of settings and answers typed lookups on it. FromFile starts from an empty
 * object and replaces it only when the file parses to an object, so a failed load still gives a
 * usable Settings. Set and Merge then overwrite keys, and the getters turn a stored value into
 * text or a whole number.
 */
#include "platform/settings.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json_number.h"

namespace kv {

std::string DefaultSettingsPath() { return std::string(KV_SOURCE_ROOT) + "/config/app_settings.json"; }

Settings::Settings() : Settings(FromFile(DefaultSettingsPath())) {}

Settings::Settings(Empty) : values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

Settings::Settings(const Settings& other) : values_(std::make_unique<nlohmann::json>(*other.values_)) {}

Settings& Settings::operator=(const Settings& other) {
  if (this != &other) *values_ = *other.values_;
  return *this;
}

Settings::~Settings() = default;

const nlohmann::json& Settings::All() const { return *values_; }

Settings Settings::FromFile(const std::string& path) {
  Settings s{Empty{}};
  std::ifstream in(path);
  if (!in) {
    std::cerr << "settings: cannot open " << path << ", using empty settings\n";
    return s;
  }
  // With exceptions off, malformed text gives a discarded value, which fails the object test
  // below.
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    std::cerr << "settings: " << path << " is not a JSON object, using empty settings\n";
    return s;
  }
  *s.values_ = std::move(parsed);
  return s;
}

void Settings::Set(const std::string& key, nlohmann::json value) { (*values_)[key] = std::move(value); }

void Settings::Merge(const nlohmann::json& overrides) {
  if (!overrides.is_object()) return;
  // Merging goes by top-level key: a nested object replaces the old one whole.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) (*values_)[it.key()] = it.value();
}

std::string Settings::GetString(const std::string& key, const std::string& fallback) const {
  auto it = values_->find(key);
  if (it == values_->end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // A number 5 comes back as the text 5, a stored null as the text null.
  return it->dump();
}

int64_t Settings::GetInt(const std::string& key, int64_t fallback) const {
  auto it = values_->find(key);
  if (it == values_->end()) return fallback;
  return WholeNumber(*it).value_or(fallback);
}

}  // namespace kv
