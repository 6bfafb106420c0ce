// The client-API conformance suite against the embedded store.
#include "support/db_conformance.h"
#include "support/db_embedded_server.h"

namespace kv::testing {
INSTANTIATE_TEST_SUITE_P(Embedded, DbConformance, ::testing::Values(EmbeddedFactory()));
}  // namespace kv::testing
