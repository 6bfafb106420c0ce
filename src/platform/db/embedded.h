#pragma once
// The embedded (in-process) database server: one tree, many client connections, and
// the admin side the server functions use (admin connections, triggers, rules hook).
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/db/database.h"
#include "platform/dispatch.h"

namespace kv::db {

// What a write trigger receives, after the commit.
struct Change {
  std::string path;                            // concrete path that matched the pattern
  std::map<std::string, std::string> params;   // wildcard name -> key
  Json before;                                 // value at path before the commit (null: absent)
  Json after;                                  // value at path after the commit (null: deleted)
};
using Trigger = std::function<void(const Change&)>;

// One client read or write, for the access-rules hook.
struct AccessRequest {
  enum class Op { kRead, kWrite };
  Op op = Op::kRead;
  std::string uid;      // "" = unauthenticated
  std::string path;     // location read or written (each path of a multi-path update separately)
  Json before;          // current value at path (writes)
  Json after;           // value at path after the write (writes; null = delete)
  // Reads the committed tree (for rules that look at other data, e.g. a room's seats).
  std::function<Json(const std::string& path)> read;
};
// Returns "" to allow, or a reason to deny.
using AccessRules = std::function<std::string(const AccessRequest&)>;

class EmbeddedStore : public std::enable_shared_from_this<EmbeddedStore> {
 public:
  // now_ms: the server clock (virtual in a World).
  static std::shared_ptr<EmbeddedStore> Create(std::function<int64_t()> now_ms);
  virtual ~EmbeddedStore() = default;

  // A client connection; events and completions go through dispatch.
  virtual Database Connect(Dispatch dispatch) = 0;
  // A connection that bypasses the access rules (server functions).
  virtual Database ConnectAdmin(Dispatch dispatch) = 0;

  // Triggers on path patterns with wildcards, e.g. "cash_users/{uid}/gm_rq/{key}".
  // Run (through the dispatch given) after each commit that changes a matching path.
  virtual uint64_t OnWrite(const std::string& pattern, Dispatch dispatch, Trigger trigger) = 0;
  virtual void RemoveTrigger(uint64_t id) = 0;

  virtual void SetRules(AccessRules rules) = 0;

  // Direct, synchronous view of the committed tree (tests, reconciliation, dumps).
  virtual Json Read(const std::string& path) const = 0;
};

}  // namespace kv::db
