/*
 * Turns a JSON settings object into one running database service and takes it down again. Start
 * builds the auth service, replays the data folder into the store and only then opens the server,
 * so a client that connects sees the recovered tree. A bad setting adds a warning and keeps its
 * default, while a failed recovery or bind returns null and the half-built object cleans up
 * through its destructor. Stop goes the other way round, connections before log.
 */
#include "platform/db/net/db_service.h"

#include <fstream>

#include "platform/db/net/protocol.h"

namespace kv::db::net {

DbServiceSettings DbServiceSettings::FromJson(const nlohmann::json& j, std::vector<std::string>* warnings) {
  DbServiceSettings s;
  s.server = DbServerOptionsFromJson(j, warnings);
  if (!j.is_object()) return s;
  auto warn = [&](const std::string& w) {
    if (warnings) warnings->push_back(w);
  };
  if (auto it = j.find("db_data_dir"); it != j.end()) {
    if (it->is_string()) s.data_dir = it->get<std::string>();
    else warn("db_data_dir must be a path");
  }
  if (auto it = j.find("db_fsync"); it != j.end()) {
    if (it->is_boolean()) s.fsync = it->get<bool>();
    else warn("db_fsync must be true or false");
  }
  if (auto it = j.find("db_snapshot_every_records"); it != j.end()) {
    // Text such as 50000 parses as unsigned and is taken; 0, -5 and 1.5 keep the default and add a
    // warning.
    if (it->is_number_unsigned() && it->get<uint64_t>() > 0) s.snapshot_every_records = it->get<uint64_t>();
    else warn("db_snapshot_every_records must be a positive integer");
  }
  // Keys keep their "auth_" prefix and are copied unchecked, since AuthSettings::FromJson reads
  // them later in Start.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key().rfind("auth_", 0) == 0) s.auth[it.key()] = it.value();
  }
  return s;
}

DbServiceSettings DbServiceSettings::FromFile(const std::string& path, std::vector<std::string>* warnings) {
  std::ifstream in(path);
  if (!in) {
    if (warnings) warnings->push_back("cannot open " + path + ", built-in defaults used");
    return DbServiceSettings{};
  }
  // With exceptions off, a syntax error gives a discarded value, which fails is_object just as a
  // top-level array does.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) {
    if (warnings) warnings->push_back(path + " is not a JSON object, built-in defaults used");
    return DbServiceSettings{};
  }
  return FromJson(j, warnings);
}

std::string DbServiceSettings::DefaultPath() { return std::string(KV_SOURCE_ROOT) + "/config/db_settings.json"; }

std::unique_ptr<DbService> DbService::Start(const DbServiceSettings& settings, std::shared_ptr<EmbeddedStore> store,
                                            std::string* error) {
  std::unique_ptr<DbService> s(new DbService());
  s->auth_ = std::make_shared<auth::AuthService>(auth::AuthSettings::FromJson(settings.auth), [] { return WallNowMs(); },
                                                 nullptr);
  s->early_lines_ = s->auth_->LogLines();
  if (!settings.data_dir.empty()) {
    FileLogOptions lo;
    lo.dir = settings.data_dir;
    lo.fsync = settings.fsync;
    lo.snapshot_every_records = settings.snapshot_every_records;
    s->log_ = OpenFileLog(lo);
    // Must come before the store is moved into the server below.
    if (!s->log_->Recover(*store, error)) return nullptr;
  } else {
    s->early_lines_.push_back("db service: no data folder set; the tree is kept in memory only");
  }
  // The callback holds the auth service weakly, so it does not keep it alive; once the service is
  // gone, a token counts as invalid.
  std::weak_ptr<auth::AuthService> auth = s->auth_;
  TokenCheck check = [auth](const std::string& token) -> std::optional<TokenIdentity> {
    auto a = auth.lock();
    std::optional<auth::TokenClaims> claims = a ? a->VerifyTokenSignature(token) : std::nullopt;
    if (!claims) return std::nullopt;
    return TokenIdentity{claims->uid, claims->expires_ms};
  };
  s->server_ = std::make_unique<DbServer>(settings.server, std::move(store), std::move(check), s->log_);
  if (!s->server_->Start(error)) {
    if (s->log_) s->log_->Close();
    return nullptr;
  }
  return s;
}

DbService::~DbService() { Stop(); }

void DbService::GoAway(std::chrono::milliseconds wait) {
  if (server_) server_->GoAway(wait);
  Stop();
}

void DbService::Stop() {
  // The server goes first: closing the log detaches it from the store, and a commit made after
  // that would not be logged.
  if (server_) server_->Stop();
  if (log_) log_->Close();
}

std::vector<std::string> DbService::TakeLogLines() {
  std::vector<std::string> out;
  out.swap(early_lines_);
  if (log_) {
    for (auto& l : log_->TakeLogLines()) out.push_back(l);
  }
  if (server_) {
    for (auto& l : server_->TakeLogLines()) out.push_back(l);
  }
  return out;
}

}  // namespace kv::db::net
