#pragma once
// Internal to the embedded store: the store (EmbeddedStore) and its commit path.
//
// One stored tree (tree.h's stored form) under one lock. A commit resolves the
// server-timestamp placeholders, asks the access rules, collects the trigger locations,
// applies its writes, then queues every affected listener's events to its connection
// and posts the triggers, all before the lock is released, so events and triggers keep
// commit order. Callbacks run later, on their dispatch; only the access rules run under
// the lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/access_check.h"
#include "platform/db/embedded.h"
#include "platform/db/push_key.h"
#include "platform/db/query_view.h"
#include "platform/db/triggers.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

class Conn;

class StoreImpl : public EmbeddedStore {
 public:
  explicit StoreImpl(std::function<int64_t()> now_ms);
  ~StoreImpl() override;

  Database Connect(Dispatch dispatch) override { return MakeConn(std::move(dispatch), false); }
  Database ConnectAdmin(Dispatch dispatch) override { return MakeConn(std::move(dispatch), true); }
  uint64_t OnWrite(const std::string& pattern, Dispatch dispatch, Trigger trigger) override;
  void RemoveTrigger(uint64_t id) override;
  void SetRules(AccessRules rules) override;
  void SetLimits(const StoreLimits& limits) override;
  StoreLimits Limits() const override;
  Json Read(const std::string& path) const override;

  // ---- used by connections

  int64_t Now() const { return now_ms_ ? now_ms_() : 0; }
  // The limits a connection's writes are measured against.
  WriteLimits LimitsFor(bool admin) const;
  std::string NewPushKey() { return push_keys_.Next(Now()); }

  // Reads once. Fills out or returns an error.
  Error ReadOnce(Conn& conn, const Segs& segs, const std::string& path, const QuerySpec& qs, DataSnapshot& out);
  // A client (or admin) write of one or more locations, atomically.
  Error ClientWrite(Conn& conn, std::vector<Write> writes);

  // Transactions: the stored value at segs (a copy) after the read check.
  Error TxnRead(Conn& conn, const Segs& segs, const std::string& path, Json& stored);
  enum class TxnOutcome { kStale, kUnchanged, kCommitted, kError };
  // Commits result when the stored value still equals seen; on stale, seen is refreshed.
  TxnOutcome TxnCommit(Conn& conn, const Segs& segs, Json& seen, Write result, Error& error, Json& committed);

  // Registers a listener and queues its first events; on a refused read the listener
  // gets the error once and is not registered (returns 0).
  uint64_t AddListener(Conn& conn, std::unique_ptr<Listener> l);
  void RemoveListener(Conn& conn, uint64_t id);
  void RemoveConnListeners(Conn& conn);

 private:
  Database MakeConn(Dispatch dispatch, bool admin);
  void Unindex(Listener* l);

  // The access rules for a connection's read / writes ("" uid for signed out).
  Error CheckRead(Conn& conn, const std::string& path, const QuerySpec* query = nullptr);
  Error CheckWrites(Conn& conn, const std::vector<Write>& writes);

  // Replaces the stored value at w.segs with w.value (moved), keeping what it replaced
  // in w.old. Returns true when the stored tree changed.
  bool Apply(Write& w);
  Error CommitLocked(Conn& conn, std::vector<Write>& writes);
  std::vector<Listener*> AffectedListeners(const std::vector<Write>& writes);

  std::function<int64_t()> now_ms_;
  mutable std::mutex mu_;  // guards everything below; never taken twice
  Json root_;
  uint64_t next_id_ = 0;
  uint64_t commits_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Listener>> listeners_;
  std::map<std::string, std::vector<Listener*>> by_path_;
  TriggerSet triggers_;
  AccessCheck rules_;
  PushKeyGenerator push_keys_;  // has its own lock
  mutable std::mutex limits_mu_;  // guards limits_ only; taken without the store's lock
  StoreLimits limits_;
};

}  // namespace kv::db::embedded
