#pragma once
// The embedded (in-process) database server: one tree, many client connections, and
// the admin side the server functions use (admin connections, triggers, rules hook).
//
// Commits. Every write (set, update, transaction result) is one atomic commit under the
// store's lock (a plain mutex: nothing called under it may call the store again).
// Listener events of a commit are queued to each connection's post_main in commit order
// (within one commit: child-removed, child-added, child-changed, value); completions go
// to post_worker. No user callback runs while the lock is held, except the access rules
// (below).
//
// Triggers (OnWrite). After each commit, for every concrete location matching the
// pattern whose value differs before/after the commit, trigger(change) is posted through
// dispatch.post_main, in commit order. A write below a matched location reports the whole
// matched record; a write above the pattern reports every match below it (before or
// after). before/after are in read-back form (array-like objects as arrays). The commit is
// visible (Read, listeners) when the trigger runs. A trigger that writes makes a new
// commit, which may trigger again.
//
// Access rules (SetRules). Called for every read and write of a non-admin connection:
// read once, listener attach (a refused listener hears the error once and is not kept),
// transaction start (read) and commit (write), and each path of a multi-path update
// separately (one refusal refuses the whole update, nothing written). uid is the
// connection's AuthUid(). before/after are the value at the path before the write and the
// value written (placeholders resolved). The rules get the committed tree as it is before
// this commit as a TreeView. They run under the store's lock: they must be quick and must
// not call the store or write to the database (the lock is not re-entrant).
//
// Admin connections (ConnectAdmin) are never checked by the rules; otherwise they behave
// as client connections (faults included).
//
// Write limits (SetLimits). Every write - a set, a multi-path update as a whole, a
// transaction's result - is measured as the connection hands it over, before it is queued
// or reaches the tree: its compact JSON text (an update's paths included) and its leaf
// values (tree.h, ValueSize). A write over either limit fails with Error::kTooLarge and
// writes nothing; the connection's other operations go on. Admin connections have limits
// of their own.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
  // For reads: the query's ordering, equal-to and limit (a plain read has the defaults),
  // so rules can allow a filtered read of a list whose whole is not readable.
  QuerySpec query;
};

// A read-only view of a tree in stored form (tree.h), for rules that look at other data
// (e.g. a room's seats). The store hands the rules a view of its tree while it holds the
// lock; the view is valid only during that call.
class TreeView {
 public:
  explicit TreeView(const Json& stored_root) : root_(&stored_root) {}
  // The value at path in read-back form; null when absent or when path is not a valid path.
  Json Read(std::string_view path) const;

 private:
  const Json* root_;
};

// Returns "" to allow, or a reason to deny.
using AccessRules = std::function<std::string(const AccessRequest&, const TreeView& tree)>;

// The most one write may carry.
struct WriteLimits {
  size_t max_text_bytes = 0;  // compact JSON text of the written value(s)
  size_t max_leaves = 0;      // leaf values
};
struct StoreLimits {
  // The app's connections: far above anything the app writes (its biggest writes, a
  // seat's move record or a room record, are a few kilobytes).
  WriteLimits client{4u << 20, 10'000};
  // The server functions write whole user nodes in their transactions and clear every
  // old room of every pool in one update.
  WriteLimits admin{64u << 20, 1'000'000};
};

class EmbeddedStore : public std::enable_shared_from_this<EmbeddedStore> {
 public:
  // now_ms: the server clock (virtual in a World).
  static std::shared_ptr<EmbeddedStore> Create(std::function<int64_t()> now_ms);
  virtual ~EmbeddedStore() = default;

  // A client connection; events and completions go through dispatch.
  virtual Database Connect(Dispatch dispatch) = 0;
  // A connection that bypasses the access rules (server functions).
  virtual Database ConnectAdmin(Dispatch dispatch) = 0;

  // Triggers on path patterns with wildcards, e.g. "cash_users/{uid}/gm_rq/{key}"
  // (path_pattern.h). Run (through the dispatch given) after each commit that changes a
  // matching path. Returns the trigger's id, or 0 when the pattern is invalid (nothing
  // is registered).
  virtual uint64_t OnWrite(const std::string& pattern, Dispatch dispatch, Trigger trigger) = 0;
  virtual void RemoveTrigger(uint64_t id) = 0;

  virtual void SetRules(AccessRules rules) = 0;

  // Replaces the write limits (the defaults of StoreLimits until then); later writes are
  // measured against them.
  virtual void SetLimits(const StoreLimits& limits) = 0;
  virtual StoreLimits Limits() const = 0;

  // Direct, synchronous view of the committed tree (tests, reconciliation, dumps).
  virtual Json Read(const std::string& path) const = 0;
};

}  // namespace kv::db
