#pragma once
// Running a ledger function (server/ledger.h) as a transaction on one user node, and
// flushing the outbox that commit left behind.
#include <functional>
#include <memory>
#include <string>

#include "server/context.h"
#include "server/ledger.h"

namespace kv::server {

using UserBody = std::function<ledger::Outcome(const Json& user)>;
// committed: the body's node was committed (outcome is the run that committed). When
// the body declined (outcome.commit false) committed is false and outcome says why.
using UserDone = std::function<void(bool committed, const ledger::Outcome& outcome)>;

// Runs body on cash_users/<uid> as a transaction; on commit flushes the user's outbox,
// then calls done on the server's main thread. A failed transaction (store error) is
// logged and reported as not committed.
void RunUserTransaction(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, UserBody body,
                        UserDone done = {});

// Applies every outbox entry of a committed user node (cash_users/<uid>), each in one
// multi-path update that also removes the entry.
void FlushOutbox(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const Json& user_node);

}  // namespace kv::server
