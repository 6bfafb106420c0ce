/*
 * Prints a fixed word for a factory, since its std::function has no readable form.
 */
#include "support/db_test_server.h"

namespace kv::testing {

std::ostream& operator<<(std::ostream& os, const DbServerFactory&) { return os << "factory"; }

}  // namespace kv::testing
