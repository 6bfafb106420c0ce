/*
 * Puts an embedded store and its connections on one DbLoop: the store reads the loop's virtual
 * clock, and each connection gets a new dispatch from it.
 */
#include "support/db_embedded_server.h"

namespace kv::testing {

EmbeddedTestServer::EmbeddedTestServer()
    : store_(db::EmbeddedStore::Create([this] { return loop_.NowMs(); })) {}

db::Database EmbeddedTestServer::NewClient(int* index) { return store_->Connect(loop_.NewDispatch(index)); }

db::Database EmbeddedTestServer::NewAdmin() { return store_->ConnectAdmin(loop_.NewDispatch()); }

DbServerFactory EmbeddedFactory() {
  return DbServerFactory{[] { return std::make_unique<EmbeddedTestServer>(); }};
}

}  // namespace kv::testing
