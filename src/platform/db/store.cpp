/*
 * Keeps one JSON tree in memory and serves reads, writes, transactions, listeners and write
 * triggers on it, with one mutex held around every touch of the tree. Writes from ClientWrite and
 * TxnCommit meet in CommitLocked, which resolves timestamps, asks the rules, collects triggers,
 * applies the writes and only then builds events, since each stage needs what the one before it
 * left. Listeners are owned by id in listeners_ and indexed by path text in by_path_; the two must
 * change together. Objects that hold user callbacks are moved out under the lock and destroyed
 * after it, because their destructors may come back into the store.
 */
#include "platform/db/store.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/db/connection.h"
#include "platform/db/tree.h"

namespace kv::db {

namespace embedded {

namespace {

// Within one commit a connection hears removals, then additions, then changes, then values.
int EventRank(EventType t) {
  // The rank is also the index into the four batches CommitLocked keeps per connection, so a new
  // rank needs a larger array there.
  switch (t) {
    case EventType::kChildRemoved:
      return 0;
    case EventType::kChildAdded:
      return 1;
    case EventType::kChildChanged:
      return 2;
    case EventType::kValue:
      break;
  }
  return 3;
}

}  // namespace

// An empty clock function is accepted: Now() then returns 0, and resolved timestamps become 0 as
// well.
StoreImpl::StoreImpl(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)), push_keys_(0x6b61767265ULL) {
  // A default Json is null, while clearing the root in Apply stores an empty object; starting with
  // an object gives an unused store and a cleared one the same root.
  root_ = Json::object();
}

StoreImpl::~StoreImpl() {
  // Callbacks may own references to connections; end them outside the lock.
  std::unordered_map<uint64_t, std::unique_ptr<Listener>> listeners;
  std::vector<TriggerSet::Rec> triggers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners.swap(listeners_);
    triggers = triggers_.TakeAll();
    by_path_.clear();
  }
  // Tasks already queued hold the shared active flag rather than the listener, so clearing it
  // turns them into no-ops.
  for (auto& [id, l] : listeners) l->active->store(false);
}

Database StoreImpl::MakeConn(Dispatch dispatch, bool admin) {
  // The connection gets shared ownership of the store, so the store lives at least as long as
  // whatever the connection keeps. shared_from_this needs the store to be owned by a shared_ptr
  // already, which Create provides.
  auto self = std::static_pointer_cast<StoreImpl>(shared_from_this());
  return Database(std::make_shared<Conn>(self, std::move(dispatch), admin));
}

// Returns 0 for a pattern that does not compile. Ids are pre-incremented from 0, so a registered
// trigger never gets 0. The record is filled before locking, which keeps pattern compilation and
// the callback moves out of the critical section.
uint64_t StoreImpl::OnWrite(const std::string& pattern, Dispatch dispatch, Trigger trigger) {
  TriggerSet::Rec t;
  t.pattern = PathPattern::Compile(pattern);
  if (!t.pattern.Valid()) return 0;
  t.dispatch = std::move(dispatch);
  t.fn = std::make_shared<Trigger>(std::move(trigger));
  std::lock_guard<std::mutex> lock(mu_);
  t.id = ++next_id_;
  uint64_t id = t.id;
  triggers_.Add(std::move(t));
  return id;
}

void StoreImpl::RemoveTrigger(uint64_t id) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the removed callbacks die after that. Swapping the two lines would run
  // their destructors under the lock.
  std::vector<TriggerSet::Rec> gone;
  std::lock_guard<std::mutex> lock(mu_);
  gone = triggers_.Remove(id);
}

void StoreImpl::SetRules(AccessRules rules) {
  // Same order as in RemoveTrigger: the replaced rules outlive the lock guard and are destroyed
  // with the mutex free.
  AccessRules old;
  std::lock_guard<std::mutex> lock(mu_);
  old = rules_.Set(std::move(rules));
}

void StoreImpl::SetLimits(const StoreLimits& limits) {
  std::lock_guard<std::mutex> lock(limits_mu_);
  limits_ = limits;
}

StoreLimits StoreImpl::Limits() const {
  std::lock_guard<std::mutex> lock(limits_mu_);
  return limits_;
}

WriteLimits StoreImpl::LimitsFor(bool admin) const {
  std::lock_guard<std::mutex> lock(limits_mu_);
  return admin ? limits_.admin : limits_.client;
}

// Reads without consulting the access rules. A malformed path and an absent location both give
// null, so the caller cannot tell them apart.
Json StoreImpl::Read(const std::string& path) const {
  Segs segs;
  if (!SplitPath(path, segs)) return Json();
  std::lock_guard<std::mutex> lock(mu_);
  const Json* n = tree::Find(root_, segs);
  return n ? tree::Materialize(*n) : Json();
}

// ------------------------------------------------------------------ reads and transactions

Error StoreImpl::ReadOnce(Conn& conn, const Segs& segs, const std::string& path, const QuerySpec& qs,
                          DataSnapshot& out) {
  Segs order_child;
  std::string err;
  // The query is validated before the lock is taken, as this needs nothing from the tree.
  if (!CheckQuery(qs, order_child, &err)) return Error{Error::kInvalidArgument, err};
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = CheckRead(conn, path, &qs)) return e;
  if (QueryIsPlain(qs)) {
    const Json* n = tree::Find(root_, segs);
    out = DataSnapshot(path, n ? tree::Materialize(*n) : Json());
  } else {
    // A one-off view built the same way as a listener's, so a single read and a listener's first
    // snapshot select and order children alike. It is dropped on return.
    View v(qs.order == QuerySpec::Order::kByChild);
    BuildView(root_, segs, qs, order_child, v);
    out = ViewSnapshot(root_, path, segs, qs, v);
  }
  return {};
}

Error StoreImpl::ClientWrite(Conn& conn, std::vector<Write> writes) {
  std::lock_guard<std::mutex> lock(mu_);
  return CommitLocked(conn, writes);
}

Error StoreImpl::TxnRead(Conn& conn, const Segs& segs, const std::string& path, Json& stored) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = CheckRead(conn, path)) return e;
  const Json* n = tree::Find(root_, segs);
  // Copies the raw stored form, not the read-back form, because TxnCommit later compares this copy
  // with the stored node.
  stored = n ? *n : Json();
  return {};
}

// Optimistic commit: the caller computed result from seen without holding the lock, so the stored
// value is compared again here. On kStale, seen is refreshed and the caller can recompute and try
// again; committed is filled only for kUnchanged and kCommitted, error only by the commit.
StoreImpl::TxnOutcome StoreImpl::TxnCommit(Conn& conn, const Segs& segs, Json& seen, Write result, Error& error,
                                           Json& committed) {
  std::lock_guard<std::mutex> lock(mu_);
  const Json* n = tree::Find(root_, segs);
  // An absent location counts as null, so a transaction that saw nothing still matches when there
  // is still nothing.
  bool same = n ? (*n == seen) : seen.is_null();
  if (!same) {
    seen = n ? *n : Json();
    return TxnOutcome::kStale;
  }
  // Nothing to store, so CommitLocked is skipped and no event or trigger arises. A result with
  // placeholders cannot take this shortcut, as its real value is known only once the commit
  // resolves it.
  if (!result.has_server_values && result.value == seen) {
    committed = tree::Materialize(seen);
    return TxnOutcome::kUnchanged;
  }
  std::vector<Write> writes;
  writes.push_back(std::move(result));
  error = CommitLocked(conn, writes);
  if (error) return TxnOutcome::kError;
  // Looked up again because the commit may have replaced, created or removed the node n pointed
  // to.
  const Json* after = tree::Find(root_, segs);
  committed = after ? tree::Materialize(*after) : Json();
  return TxnOutcome::kCommitted;
}

// ------------------------------------------------------------------ listeners

uint64_t StoreImpl::AddListener(Conn& conn, std::unique_ptr<Listener> l) {
  // A refused listener is destroyed after the lock is released: its callbacks may own
  // connections, whose end takes the lock.
  std::unique_ptr<Listener> refused;
  std::lock_guard<std::mutex> lock(mu_);
  if (conn.Closed()) {  // checked under the lock: Close() removes what came before
    refused = std::move(l);
    return 0;
  }
  auto batch = std::make_shared<Batch>();
  if (Error e = CheckRead(conn, l->path, &l->qs)) {
    DataSnapshot snap(l->path, Json());
    // The task captures the shared callback itself, not the listener, which is destroyed as soon
    // as this call returns.
    if (l->on_value) batch->push_back([cb = l->on_value, e, snap] { (*cb)(e, snap); });
    if (l->on_child) batch->push_back([cb = l->on_child, e, snap] { (*cb)(e, snap, ""); });
    conn.Deliver(std::move(batch));
    refused = std::move(l);
    return 0;
  }
  l->id = ++next_id_;
  l->conn = &conn;
  if (l->plain) {
    const Json* n = tree::Find(root_, l->segs);
    batch->push_back(ValueTask(*l, DataSnapshot(l->path, n ? tree::Materialize(*n) : Json())));
  } else {
    l->view = std::make_unique<View>(l->qs.order == QuerySpec::Order::kByChild);
    BuildView(root_, l->segs, l->qs, l->order_child, *l->view);
    // Listeners for changed or removed children get no initial events; they only need the view as
    // a baseline for later commits.
    if (l->type == EventType::kValue) {
      batch->push_back(ValueTask(*l, ViewSnapshot(root_, l->path, l->segs, l->qs, *l->view)));
    } else if (l->type == EventType::kChildAdded) {
      auto window = Window(*l->view, l->qs.limit_to_last);
      batch->reserve(window.size());
      // Each added event names the key before it in the window, empty for the first. A window of
      // a, b, c yields prev values "", "a", "b".
      std::string prev;
      for (auto* ok : window) {
        const auto& e = l->view->entries.at(ok->key);
        batch->push_back(ChildTask(*l, ok->key, e.value, prev));
        prev = ok->key;
      }
    }
  }
  uint64_t id = l->id;
  // The index keeps a raw pointer. Moving the unique_ptr into listeners_ on the next line does not
  // move the Listener, so the pointer stays valid until Unindex drops it.
  by_path_[l->path].push_back(l.get());
  listeners_.emplace(id, std::move(l));
  // Queued before the lock is released, so no commit can put its events ahead of the initial ones.
  if (!batch->empty()) conn.Deliver(std::move(batch));
  return id;
}

void StoreImpl::RemoveListener(Conn& conn, uint64_t id) {
  std::unique_ptr<Listener> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = listeners_.find(id);
    // An unknown id, or one that belongs to another connection, is ignored.
    if (it == listeners_.end() || it->second->conn != &conn) return;
    gone = std::move(it->second);
    listeners_.erase(it);
    Unindex(gone.get());
  }
  gone->active->store(false);
}

void StoreImpl::RemoveConnListeners(Conn& conn) {
  std::vector<std::unique_ptr<Listener>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second->conn == &conn) {
        // Must precede the move, since Unindex reads the path through the pointer still held in
        // the map.
        Unindex(it->second.get());
        gone.push_back(std::move(it->second));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : gone) l->active->store(false);
}

void StoreImpl::Unindex(Listener* l) {
  auto it = by_path_.find(l->path);
  if (it == by_path_.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), l), v.end());
  // Empty lists are erased so that AffectedListeners can return early once no listener is left.
  if (v.empty()) by_path_.erase(it);
}

// ------------------------------------------------------------------ access rules

Error StoreImpl::CheckRead(Conn& conn, const std::string& path, const QuerySpec* query) {
  // Admin connections bypass the rules, and with no active rules every connection passes.
  if (conn.admin() || !rules_.Active()) return {};
  return rules_.Read(conn.AuthUid(), path, query, root_);
}

Error StoreImpl::CheckWrites(Conn& conn, const std::vector<Write>& writes) {
  if (conn.admin() || !rules_.Active()) return {};
  return rules_.Writes(conn.AuthUid(), writes, root_);
}

// ------------------------------------------------------------------ the commit

bool StoreImpl::Apply(Write& w) {
  // Returns false when the write leaves the tree as it was; the caller then raises no events for
  // it. The value is moved out of w, so rules and triggers must have read it before.
  const Segs& segs = w.segs;
  Json value = std::move(w.value);
  if (segs.empty()) {
    Json v = value.is_null() ? Json::object() : std::move(value);
    if (v == root_) return false;
    w.old = std::move(root_);
    root_ = std::move(v);
    return true;
  }
  if (value.is_null()) {
    // Remembers the object at each level above the parent of the deleted key, so pruning can walk
    // back up without searching again.
    std::vector<Json*> chain;
    chain.reserve(segs.size());
    Json* cur = &root_;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      if (!cur->is_object()) return false;
      auto it = cur->find(segs[i]);
      if (it == cur->end()) return false;
      chain.push_back(cur);
      cur = &*it;
    }
    if (!cur->is_object()) return false;
    auto victim = cur->find(segs.back());
    if (victim == cur->end()) return false;
    w.old = std::move(*victim);
    cur->erase(victim);
    // Prune parents left empty.
    for (size_t i = segs.size() - 1; i-- > 0;) {
      if (!cur->empty()) break;
      Json* parent = chain[i];
      parent->erase(segs[i]);
      cur = parent;
    }
    return true;
  }
  Json* cur = &root_;
  bool changed = false;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    if (!cur->is_object()) {
      *cur = Json::object();
      changed = true;
    }
    auto it = cur->find(segs[i]);
    // Levels created here need no changed flag: the last key is then missing too, and that path
    // returns true.
    if (it == cur->end()) it = cur->emplace(segs[i], Json::object()).first;
    cur = &*it;
  }
  if (!cur->is_object()) {
    *cur = Json::object();
    changed = true;
  }
  auto it = cur->find(segs.back());
  if (it == cur->end()) {
    cur->emplace(segs.back(), std::move(value));
    return true;
  }
  if (!changed && *it == value) return false;
  w.old = std::move(*it);
  *it = std::move(value);
  return true;
}

Error StoreImpl::CommitLocked(Conn& conn, std::vector<Write>& writes) {
  // One clock reading serves the whole commit, so all placeholders in a multi-location write
  // resolve to the same time.
  int64_t now = Now();
  for (auto& w : writes) {
    if (w.has_server_values) tree::ResolveServerValues(w.value, now);
  }
  // The rules judge resolved values against the tree before any write is applied; a refusal
  // returns with the tree untouched.
  if (Error e = CheckWrites(conn, writes)) return e;

  // Trigger locations and their values before the commit.
  std::vector<TriggerSet::Hit> hits = triggers_.Collect(writes, root_);

  bool any = false;
  for (auto& w : writes) {
    w.changed = Apply(w);  // rules and triggers have seen the value
    any = any || w.changed;
  }
  // Writes that change nothing do not count as a commit and reach neither listeners nor triggers.
  if (!any) return {};
  ++commits_;

  // Listener events, per connection, in listener order.
  std::map<Conn*, std::array<Batch, 4>> batches;
  ValueCache cache(root_), view_cache(root_);
  std::vector<Listener*> affected = AffectedListeners(writes);
  if (affected.size() > 1) {
    // Build the shallowest values first so deeper listeners share them.
    std::vector<Listener*> by_depth;
    for (Listener* l : affected) {
      if (l->plain) by_depth.push_back(l);
    }
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [](Listener* x, Listener* y) { return x->segs.size() < y->segs.size(); });
    // Called only to fill the cache; the returned pointer is dropped.
    for (Listener* l : by_depth) cache.At(l->segs, l->path);
  }
  for (Listener* l : affected) {
    Batch& b = batches[l->conn][EventRank(l->type)];
    if (l->plain) {
      UpdatePlain(root_, *l, writes, cache, b);
    } else {
      UpdateView(root_, *l, writes, view_cache, b);
    }
  }
  for (auto& [c, ranked] : batches) {
    auto out = std::make_shared<Batch>();
    for (auto& b : ranked) {
      for (auto& t : b) out->push_back(std::move(t));
    }
    // Delivered as one batch per connection while the lock is still held, which keeps batches in
    // commit order.
    if (!out->empty()) c->Deliver(std::move(out));
  }

  TriggerSet::Post(hits, root_);
  return {};
}

// A write at a/b concerns listeners at "", "a" and "a/b", found by growing the prefix, and those
// below it, found by a range scan of the sorted index.
std::vector<Listener*> StoreImpl::AffectedListeners(const std::vector<Write>& writes) {
  std::vector<Listener*> out;
  if (by_path_.empty()) return out;
  for (const auto& w : writes) {
    if (!w.changed) continue;
    std::string prefix;
    for (size_t k = 0; k <= w.segs.size(); ++k) {
      if (k > 0) {
        if (k > 1) prefix += '/';
        prefix += w.segs[k - 1];
      }
      auto it = by_path_.find(prefix);
      if (it != by_path_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // Below the written location.
    std::string below = prefix.empty() ? std::string() : prefix + "/";
    // The slash in "a/b/" limits the scan to descendants: "a/b-x" sorts before it, and "a/b0"
    // fails the prefix test and ends the loop.
    for (auto it = by_path_.lower_bound(below); it != by_path_.end(); ++it) {
      if (it->first.compare(0, below.size(), below) != 0) break;
      // Matters for a write at the root, where below is empty and the scan covers the whole index,
      // including the root's own listeners added above.
      if (it->first == prefix) continue;
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  // Several writes can find the same listener. Sorting by id puts duplicates side by side for
  // unique and yields registration order.
  std::sort(out.begin(), out.end(), [](Listener* a, Listener* b) { return a->id < b->id; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace embedded

std::shared_ptr<EmbeddedStore> EmbeddedStore::Create(std::function<int64_t()> now_ms) {
  // Must stay a make_shared: MakeConn calls shared_from_this on the store.
  return std::make_shared<embedded::StoreImpl>(std::move(now_ms));
}

}  // namespace kv::db
