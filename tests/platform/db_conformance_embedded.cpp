// The client-API conformance suite against the embedded store, and against the networked
// client talking to a real server process.
#include "support/db_conformance.h"
#include "support/db_embedded_server.h"
#include "support/db_net_server.h"

namespace kv::testing {
INSTANTIATE_TEST_SUITE_P(Embedded, DbConformance, ::testing::Values(EmbeddedFactory()));
INSTANTIATE_TEST_SUITE_P(Network, DbConformance, ::testing::Values(NetworkFactory()));
}  // namespace kv::testing
