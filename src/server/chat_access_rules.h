#pragma once
// Access rules of the support threads (qv3), the person-to-person chats (p2pc) and the
// notification copies (ntf): a chat is read and written only by its two users, a support
// thread by its user and the support team (srv/adm/<uid> = true, kept by the operator),
// a notification path only by its user; the lists and the copies are the server's.
#include <vector>

#include "server/access_rules.h"

namespace kv::server {

// Appends the rules; they must come before any catch-all rule of the table. Everything
// else below qv3, p2pc and ntf is the server's: those roots are closed to the app.
void AddChatAccessRules(std::vector<AccessRule>& t);

}  // namespace kv::server
