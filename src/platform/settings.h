#pragma once
// The app's settings: addresses and links of the outside services, read from one JSON
// file (config/app_settings.json by default) with per-App overrides. No secrets here.
// Only the JSON declarations come with this header: a caller that builds or reads JSON
// values includes <nlohmann/json.hpp> itself.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kv {

class Settings {
 public:
  Settings();  // loads the defaults kept in the repository
  static Settings FromFile(const std::string& path);
  Settings(const Settings& other);
  Settings& operator=(const Settings& other);
  ~Settings();

  // Overrides one key (tests and the World use this).
  void Set(const std::string& key, nlohmann::json value);
  // The value of key, or fallback when absent.
  std::string GetString(const std::string& key, const std::string& fallback = "") const;
  int64_t GetInt(const std::string& key, int64_t fallback = 0) const;
  const nlohmann::json& All() const;
  void Merge(const nlohmann::json& overrides);

 private:
  struct Empty {};
  explicit Settings(Empty);
  std::unique_ptr<nlohmann::json> values_;  // never null; an object
};

// Path of the repository's default settings file.
std::string DefaultSettingsPath();

}  // namespace kv
