#pragma once
// Assertions for programmer errors: a broken invariant of our own code, never outside
// data (hostile records, bad input and network faults are handled where they arrive).
//
//   KV_ASSERT(cond, "what must hold");
//
// In Debug and sanitizer builds (NDEBUG not defined) a failed assertion prints the
// condition, the message and the place, then aborts, so a test run stops at the fault.
// In Release it prints the same line to stderr and goes on.
#include <thread>

namespace kv::detail {
void AssertFailed(const char* cond, const char* msg, const char* file, int line);
}  // namespace kv::detail

#define KV_ASSERT(cond, msg)                                                      \
  do {                                                                            \
    if (!(cond)) ::kv::detail::AssertFailed(#cond, (msg), __FILE__, __LINE__);    \
  } while (0)
