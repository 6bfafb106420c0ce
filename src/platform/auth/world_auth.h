#pragma once
// The authentication service of a World: one service on the World's clock whose codes go
// to an inbox that bots and tests read, and a client per App.
//
//   auto auth = kv::auth::AttachAuth(world);            // settings: the World's App settings
//   kv::auth::AuthClient::Install(app, auth.service);    // per phone
//   std::string code = auth.inbox->LastCode("+919800000001");
#include <memory>

#include "platform/auth/auth_client.h"
#include "platform/auth/auth_service.h"
#include "platform/world.h"

namespace kv::auth {

struct WorldAuth {
  std::shared_ptr<AuthService> service;
  std::shared_ptr<InboxSink> inbox;
};

// settings: the keys of AuthSettings::FromJson (e.g. "auth_token_key"); the World's
// settings overrides are used when none are given.
WorldAuth AttachAuth(World& world, const nlohmann::json& settings = nullptr);

}  // namespace kv::auth
