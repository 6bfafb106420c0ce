/*
 * Prints a failed assertion to stderr, then aborts unless NDEBUG is defined; otherwise the caller
 * carries on.
 */
#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>

namespace kv::detail {

void AssertFailed(const char* cond, const char* msg, const char* file, int line) {
  std::fprintf(stderr, "assertion failed: %s (%s) at %s:%d\n", msg, cond, file, line);
#ifndef NDEBUG
  std::abort();
#endif
}

}  // namespace kv::detail
