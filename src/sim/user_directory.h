#pragma once
// The server functions' view of the sign-in service's user table in a World (referrals
// learn who is who from it).
#include <memory>

#include "platform/auth/auth_service.h"
#include "server/referrals.h"

namespace kv::sim {

server::UserDirectory UserDirectoryOf(std::shared_ptr<auth::AuthService> auth);

}  // namespace kv::sim
