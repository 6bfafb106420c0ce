/*
 * Keeps one JSON tree in memory and serves it to in-process connections, with access rules,
 * listeners, write triggers and transactions. An operation enters through Conn, which validates
 * it, runs it at once or queues it while offline or delayed, and then calls StoreImpl, where the
 * tree and the listener index sit behind one recursive lock. A commit resolves timestamps, asks
 * the rules, notes trigger values, changes the tree and compares old with new to build an event
 * batch per connection. Batches return through Conn::Deliver to the main thread, completions
 * through Conn::PostCompletion to a worker. The store's lock is taken before a connection's, so
 * Conn releases its own before calling the store.
 */
#include "platform/db/embedded.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/db/backend.h"
#include "platform/db/tree.h"

namespace kv::db {

namespace {

using Segs = std::vector<std::string>;

// The message of the kTooManyRetries error in Transaction spells this number out as text, so the
// two have to change together.
constexpr int kMaxTransactionRuns = 25;
// Handles of listeners a connection answers itself (.info) carry this bit.
constexpr uint64_t kInfoHandleBit = uint64_t{1} << 63;

// Compares whole segments, so {"a"} is a prefix of {"a","b"} but not of {"ab"}, which a comparison
// of path text would get wrong.
bool IsPrefix(const Segs& a, const Segs& b) {  // a is a prefix of b (or equal)
  if (a.size() > b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

// The result indexes the four batches per connection in CommitLocked, so it must stay within 0 to
// 3; lower ranks are delivered first.
int EventRank(EventType t) {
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

bool IsInfo(const Segs& s) { return !s.empty() && s[0] == ".info"; }

std::string PathText(const std::string& p) { return p.empty() ? "/" : p; }

// A plain query selects the whole value at its location, so it can be answered straight from the
// tree without building a View.
bool QueryIsPlain(const QuerySpec& s) {
  return s.order == QuerySpec::Order::kDefault && !s.equal_to && s.limit_to_last <= 0;
}

// Validates a query; fills the split order-child path.
bool CheckQuery(const QuerySpec& s, Segs& order_child, std::string* error) {
  // Zero is accepted and means no limit.
  if (s.limit_to_last < 0) {
    *error = "limit must not be negative";
    return false;
  }
  // A null equal-to passes this test, as do strings, numbers and booleans.
  if (s.equal_to && (s.equal_to->is_object() || s.equal_to->is_array())) {
    *error = "equal-to takes a plain value";
    return false;
  }
  order_child.clear();
  if (s.order == QuerySpec::Order::kByChild) {
    // A message set by SplitPath is kept; the general one below fills in when the path was well
    // formed but empty or under .info. This needs the caller to pass an empty error string.
    if (!SplitPath(s.order_child, order_child, error) || order_child.empty() || IsInfo(order_child)) {
      if (error->empty()) *error = "order-by-child needs a child path";
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------------ query views

struct OrderKey {
  // The value at the order-by child, null when the child lacks it and {} when it is an object.
  // OrderLess ignores it unless by_value is set.
  Json sort;
  std::string key;
};
// With by_value, equal sort values fall back to the key: (5,"b") and (5,"a") come out as a, b.
// Keys are unique under one parent, so two children never compare equal and the set drops none of
// them.
struct OrderLess {
  bool by_value = false;
  bool operator()(const OrderKey& a, const OrderKey& b) const {
    if (by_value) {
      int c = tree::CompareValues(a.sort, b.sort);
      if (c != 0) return c < 0;
    }
    return tree::CompareKeys(a.key, b.key) < 0;
  }
};

// Keeps the sort value next to the child, because finding or erasing the matching OrderKey later
// needs the exact value it was inserted with.
struct ViewEntry {
  Json sort;
  std::shared_ptr<const Json> value;  // read-back form of the child
};

// The children of one location that a query selects, in query order.
struct View {
  // The comparator is fixed here for the life of the view; it is true for order-by-child and false
  // for the orders that go by key.
  explicit View(bool by_value) : order(OrderLess{by_value}) {}
  // Holds the same keys as order below; an insert or erase in one must be matched in the other.
  // Both contain every selected child, also those a limit hides, so that one can move into the
  // window when another leaves it.
  std::map<std::string, ViewEntry> entries;
  std::set<OrderKey, OrderLess> order;
};

class Conn;

struct Listener {
  uint64_t id = 0;
  // Not owning. Conn's destructor removes its listeners under the store's lock, so a commit does
  // not meet a pointer to a destroyed connection.
  Conn* conn = nullptr;
  // Shared with the tasks already queued for this listener. Clearing it silences them, even after
  // the Listener itself is destroyed, and it is atomic because removal may happen on another
  // thread than the callback.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::string path;
  Segs segs;
  QuerySpec qs;
  Segs order_child;
  // True for a value listener without a query; such a listener has no view and is handled by
  // UpdatePlain. Child listeners are never plain, because they need the earlier children to
  // compare against.
  bool plain = true;
  EventType type = EventType::kValue;
  // The callback is shared so that a queued task keeps it alive after the listener is removed.
  std::shared_ptr<ValueListener> on_value;
  std::shared_ptr<ChildListener> on_child;
  std::unique_ptr<View> view;        // other listeners
};

struct TriggerRec {
  uint64_t id = 0;
  Segs pattern;
  // Parallel to pattern. A segment is a wildcard when its name here is not empty; its entry in
  // pattern is then just "".
  std::vector<std::string> names;  // wildcard name per segment, "" for a literal
  Dispatch dispatch;
  std::shared_ptr<Trigger> fn;
};

struct Write {
  Segs segs;
  Json value;  // stored form, placeholders resolved at commit; moved into the tree
  bool has_server_values = false;
  // Set by Apply. Writes that left the tree as it was are passed over when listeners are looked up
  // and updated.
  bool changed = false;
  Json old;    // the stored value it replaced (null: absent), for listeners below it
};

using Batch = std::vector<Task>;
using BatchPtr = std::shared_ptr<Batch>;

class StoreImpl;

// ------------------------------------------------------------------ connection

class Conn : public Backend, public std::enable_shared_from_this<Conn> {
 public:
  // The store is held weakly, so open connections do not keep it alive; once it is gone,
  // operations that need it report kDisconnected.
  Conn(std::weak_ptr<StoreImpl> store, Dispatch dispatch, bool admin)
      : store_(std::move(store)), dispatch_(std::move(dispatch)), admin_(admin) {}
  ~Conn() override;

  TaskHandle Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) override;
  TaskHandle Set(const std::string& path, const Json& value, Completion done) override;
  TaskHandle Update(const std::string& path, const Json& path_to_value, Completion done) override;
  TaskHandle Transaction(const std::string& path, TransactionHandler handler, TransactionCompletion done) override;
  TaskHandle Fail(const Error& error, Completion done) override;
  ListenerHandle Listen(const std::string& path, const QuerySpec& qs, EventType type, ValueListener on_value,
                        ChildListener on_child) override;
  void Unlisten(ListenerHandle handle) override;
  void KeepSynced(const std::string&, const QuerySpec&, bool) override {}  // always synced
  std::string NewPushKey() override;
  void SetAuthUid(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mu_);
    uid_ = uid;
  }
  std::string AuthUid() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return uid_;
  }
  void SetFaults(const Faults& faults) override;
  Faults GetFaults() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }
  void Close() override;

  bool admin() const { return admin_; }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  bool Offline() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_.offline;
  }
  const Dispatch& dispatch() const { return dispatch_; }

  // Hands listener events to the App (in order, after the added latency, held while offline).
  void Deliver(BatchPtr batch);
  // Runs a completion as a worker task; skipped once the connection is closed.
  void PostCompletion(Task task, TaskHandle handle);

 private:
  // Runs exec now, or queues it behind earlier operations (offline, latency).
  // fail is called instead when the operation is to fail (injected fault, closed).
  void Submit(Task exec, std::function<void(const Error&)> fail);
  // The caller must hold mu_.
  void SchedulePollLocked();
  void Poll();
  TaskHandle FailNow(const Error& e, Completion done);
  // Applies writes to the store as one operation; done gets the outcome.
  TaskHandle SubmitWrites(std::vector<Write> writes, Completion done);

  // Entries leave from the front only, so one with a later due time holds back those behind it:
  // with due times 1050 and 1010 in that order, both wait until 1050.
  struct PendingOp {
    int64_t due;
    Task exec;
  };
  struct PendingEvents {
    int64_t due;
    BatchPtr batch;
  };

  std::weak_ptr<StoreImpl> store_;
  Dispatch dispatch_;
  const bool admin_;
  // Completions share this flag instead of the connection, so a posted one can still test it after
  // the connection is destroyed.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex mu_;  // guards everything below (taken after the store's lock, never before)
  bool closed_ = false;
  std::string uid_;
  Faults faults_;
  std::deque<PendingOp> ops_;
  std::deque<PendingEvents> events_;
  // True from posting a Poll until it starts, so that at most one is pending.
  bool poll_scheduled_ = false;
  // Value listeners on .info/connected, kept by the connection itself.
  struct InfoListener {
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<ValueListener> cb;
  };
  std::map<ListenerHandle, InfoListener> connected_listeners_;
  // Incremented before use, so .info handles start just above the marker bit while store ids count
  // up from 1; Unlisten tells them apart by that bit.
  ListenerHandle next_info_id_ = kInfoHandleBit;
};

// ------------------------------------------------------------------ store

class StoreImpl : public EmbeddedStore {
 public:
  // The root starts as an empty object, and Apply turns a null written at the root back into one,
  // so root_ is not left null.
  explicit StoreImpl(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)), rng_(0x6b61767265ULL) {
    root_ = Json::object();
  }
  ~StoreImpl() override {
    // Callbacks may own references to connections; end them outside the lock.
    std::unordered_map<uint64_t, std::unique_ptr<Listener>> listeners;
    std::vector<TriggerRec> triggers;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      listeners.swap(listeners_);
      triggers.swap(triggers_);
      by_path_.clear();
    }
    // Events that are already posted hold their own reference to the flag and become no-ops here.
    for (auto& [id, l] : listeners) l->active->store(false);
  }

  Database Connect(Dispatch dispatch) override { return MakeConn(std::move(dispatch), false); }
  Database ConnectAdmin(Dispatch dispatch) override { return MakeConn(std::move(dispatch), true); }

  // Splits the pattern at slashes and registers the trigger. "users/{uid}/name" gives pattern
  // {"users","","name"} and names {"","uid",""}; the matched segment later arrives as
  // params["uid"].
  uint64_t OnWrite(const std::string& pattern, Dispatch dispatch, Trigger trigger) override {
    TriggerRec t;
    std::string p = pattern;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      // Empty parts are skipped, so leading, trailing and doubled slashes make no difference. A
      // pattern with no parts at all matches the root, and so any write.
      if (j > i) {
        std::string seg = p.substr(i, j - i);
        // The braces need at least one character between them; "{}" is taken as a literal segment.
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          t.names.push_back(seg.substr(1, seg.size() - 2));
          t.pattern.push_back("");
        } else {
          t.names.push_back("");
          t.pattern.push_back(seg);
        }
      }
      i = j + 1;
    }
    t.dispatch = std::move(dispatch);
    t.fn = std::make_shared<Trigger>(std::move(trigger));
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Triggers and listeners draw from the same counter, which starts at 1, so 0 can mean that
    // nothing was registered.
    t.id = ++next_id_;
    triggers_.push_back(std::move(t));
    return triggers_.back().id;
  }

  void RemoveTrigger(uint64_t id) override {
    // Declared before the lock so that it is destroyed after the unlock; the trigger function and
    // whatever it owns are then released without the lock held. A change already posted to the
    // main thread has its own reference to the function and still runs.
    std::vector<TriggerRec> gone;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
      if (it->id == id) {
        gone.push_back(std::move(*it));
        triggers_.erase(it);
        break;
      }
    }
  }

  void SetRules(AccessRules rules) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    rules_ = std::move(rules);
  }

  // Reads without asking the access rules. An invalid path gives null, just as an absent value
  // does.
  Json Read(const std::string& path) const override {
    Segs segs;
    if (!SplitPath(path, segs)) return Json();
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const Json* n = tree::Find(root_, segs);
    return n ? tree::Materialize(*n) : Json();
  }

  // ---- used by connections

  int64_t Now() const { return now_ms_ ? now_ms_() : 0; }

  // Builds 8 characters of time, most significant first, followed by 12 random ones. The alphabet
  // is in ascending byte order, so keys sort as text in the order they were made.
  std::string NewPushKey() {
    static constexpr char kChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A clock that steps back is held at the last used time, so later keys never sort before
    // earlier ones.
    int64_t now = std::max(Now(), last_push_ms_);
    if (now != last_push_ms_) {
      for (auto& r : push_rand_) r = static_cast<int>(rng_() % 64);
    } else {
      // Within the same millisecond the random part counts up as a base-64 number instead of being
      // drawn again, which keeps the order: digits ending in 5, 63 become 6, 0.
      int i = 11;
      while (i >= 0 && push_rand_[i] == 63) push_rand_[i--] = 0;
      if (i >= 0) {
        ++push_rand_[i];
      } else {
        ++now;  // 72 bits exhausted within one millisecond: move on to the next
        for (auto& r : push_rand_) r = static_cast<int>(rng_() % 64);
      }
    }
    last_push_ms_ = now;
    std::string key(20, '-');
    int64_t t = now;
    // Fills from the right, since the remainder is the lowest digit. Eight digits of 6 bits hold
    // 48 bits of milliseconds.
    for (int i = 7; i >= 0; --i) {
      key[i] = kChars[t % 64];
      t /= 64;
    }
    for (int i = 0; i < 12; ++i) key[8 + i] = kChars[push_rand_[i]];
    return key;
  }

  // Reads once. Fills snapshot or returns an error.
  Error ReadOnce(Conn& conn, const Segs& segs, const std::string& path, const QuerySpec& qs, DataSnapshot& out) {
    Segs order_child;
    std::string err;
    if (!CheckQuery(qs, order_child, &err)) return Error{Error::kInvalidArgument, err};
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Error converts to true when there is an error, so this branch is the refusal.
    if (Error e = CheckRead(conn, path, &qs)) return e;
    if (QueryIsPlain(qs)) {
      const Json* n = tree::Find(root_, segs);
      out = DataSnapshot(path, n ? tree::Materialize(*n) : Json());
    } else {
      View v(qs.order == QuerySpec::Order::kByChild);
      BuildView(segs, qs, order_child, v);
      out = ViewSnapshot(path, segs, qs, v);
    }
    return {};
  }

  // A client (or admin) write of one or more locations, atomically.
  Error ClientWrite(Conn& conn, std::vector<Write> writes) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return CommitLocked(conn, writes);
  }

  // Transaction support: the stored value at segs (copy) after the read check.
  Error TxnRead(Conn& conn, const Segs& segs, const std::string& path, Json& stored) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (Error e = CheckRead(conn, path)) return e;
    const Json* n = tree::Find(root_, segs);
    stored = n ? *n : Json();
    return {};
  }

  enum class TxnOutcome { kStale, kUnchanged, kCommitted, kError };
  // Commits result when the stored value still equals seen; on stale, seen is refreshed.
  TxnOutcome TxnCommit(Conn& conn, const Segs& segs, Json& seen, Write result, Error& error, Json& committed) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const Json* n = tree::Find(root_, segs);
    // An absent value and a null seen count as equal, so a transaction on an empty location can
    // commit on its first run.
    bool same = n ? (*n == seen) : seen.is_null();
    if (!same) {
      // Returning the current value here saves the caller another read before it runs the handler
      // again.
      seen = n ? *n : Json();
      return TxnOutcome::kStale;
    }
    // A result with a server timestamp has no final value until the commit, so it cannot be
    // compared and goes through CommitLocked. An equal result skips the commit, so it causes no
    // events and no triggers.
    if (!result.has_server_values && result.value == seen) {
      committed = tree::Materialize(seen);
      return TxnOutcome::kUnchanged;
    }
    std::vector<Write> writes;
    writes.push_back(std::move(result));
    error = CommitLocked(conn, writes);
    if (error) return TxnOutcome::kError;
    // Read again from the tree, because the commit moved the value out of the write and may have
    // resolved timestamps in it.
    const Json* after = tree::Find(root_, segs);
    committed = after ? tree::Materialize(*after) : Json();
    return TxnOutcome::kCommitted;
  }

  // Registers a listener and queues its first events; on a refused read the listener
  // gets the error once and is not registered (returns 0).
  uint64_t AddListener(Conn& conn, std::unique_ptr<Listener> l) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (conn.Closed()) return 0;  // checked under the lock: Close() removes what came before
    auto batch = std::make_shared<Batch>();
    // The query goes to the rules along with the path, so they can judge what is asked for as well
    // as where.
    if (Error e = CheckRead(conn, l->path, &l->qs)) {
      DataSnapshot snap(l->path, Json());
      if (l->on_value) batch->push_back([cb = l->on_value, e, snap] { (*cb)(e, snap); });
      if (l->on_child) batch->push_back([cb = l->on_child, e, snap] { (*cb)(e, snap, ""); });
      conn.Deliver(std::move(batch));
      return 0;
    }
    l->id = ++next_id_;
    l->conn = &conn;
    if (l->plain) {
      const Json* n = tree::Find(root_, l->segs);
      batch->push_back(ValueTask(*l, DataSnapshot(l->path, n ? tree::Materialize(*n) : Json())));
    } else {
      // The view is built for all remaining kinds, also child-changed and child-removed listeners.
      // They get no first events, but later commits are compared against it.
      l->view = std::make_unique<View>(l->qs.order == QuerySpec::Order::kByChild);
      BuildView(l->segs, l->qs, l->order_child, *l->view);
      if (l->type == EventType::kValue) {
        batch->push_back(ValueTask(*l, ViewSnapshot(l->path, l->segs, l->qs, *l->view)));
      } else if (l->type == EventType::kChildAdded) {
        // The first children arrive in query order, each naming the one before it: for a, b, c the
        // previous keys are "", "a", "b".
        auto window = Window(*l->view, l->qs.limit_to_last);
        batch->reserve(window.size());
        std::string prev;
        for (auto* ok : window) {
          const auto& e = l->view->entries.at(ok->key);
          batch->push_back(ChildTask(*l, ok->key, e.value, prev));
          prev = ok->key;
        }
      }
    }
    // The id and the raw pointer for the index are taken before the listener is moved into
    // listeners_, which becomes its owner.
    uint64_t id = l->id;
    by_path_[l->path].push_back(l.get());
    listeners_.emplace(id, std::move(l));
    if (!batch->empty()) conn.Deliver(std::move(batch));
    return id;
  }

  void RemoveListener(Conn& conn, uint64_t id) {
    // Keeps the listener alive past the unlock, so its callback is destroyed without the lock
    // held.
    std::unique_ptr<Listener> gone;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      auto it = listeners_.find(id);
      // A handle that belongs to another connection is ignored, as is one that was removed before.
      if (it == listeners_.end() || it->second->conn != &conn) return;
      gone = std::move(it->second);
      listeners_.erase(it);
      Unindex(gone.get());
    }
    gone->active->store(false);
  }

  // Called by Close and again by the destructor; a second call finds nothing and does no harm.
  void RemoveConnListeners(Conn& conn) {
    std::vector<std::unique_ptr<Listener>> gone;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->second->conn == &conn) {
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

 private:
  Database MakeConn(Dispatch dispatch, bool admin) {
    // shared_from_this needs the store to be owned by a shared_ptr, which is why stores are made
    // through Create.
    auto self = std::static_pointer_cast<StoreImpl>(shared_from_this());
    return Database(std::make_shared<Conn>(self, std::move(dispatch), admin));
  }

  void Unindex(Listener* l) {
    auto it = by_path_.find(l->path);
    if (it == by_path_.end()) return;
    auto& v = it->second;
    // Must run while the listener still exists, since its path finds the entry. Empty vectors are
    // dropped so that the index holds just the paths being listened to.
    v.erase(std::remove(v.begin(), v.end(), l), v.end());
    if (v.empty()) by_path_.erase(it);
  }

  // ---- access rules

  std::function<Json(const std::string&)> RuleReader() {
    // Rules call this while the store's lock is already held on the same thread, which is why the
    // mutex is recursive. It captures the store as a raw pointer, so it must not be used after the
    // store is gone. During a write check it sees the tree before the write.
    return [this](const std::string& p) {
      Segs s;
      if (!SplitPath(p, s)) return Json();
      std::lock_guard<std::recursive_mutex> lock(mu_);
      const Json* n = tree::Find(root_, s);
      return n ? tree::Materialize(*n) : Json();
    };
  }

  // Rules that fail (throw) deny.
  std::string AskRules(const AccessRequest& r) {
    try {
      return rules_(r);
    } catch (const std::exception& e) {
      return std::string("rules failed: ") + e.what();
    }
  }

  Error CheckRead(Conn& conn, const std::string& path, const QuerySpec* query = nullptr) {
    // Admin connections bypass the rules, and with no rules set everything is allowed.
    if (conn.admin() || !rules_) return {};
    AccessRequest r;
    r.op = AccessRequest::Op::kRead;
    r.uid = conn.AuthUid();
    r.path = path;
    if (query) r.query = *query;
    r.read = RuleReader();
    std::string reason = AskRules(r);
    if (!reason.empty()) return Error{Error::kPermissionDenied, "permission denied: read " + PathText(path) + ": " + reason};
    return {};
  }

  Error CheckWrites(Conn& conn, const std::vector<Write>& writes) {
    if (conn.admin() || !rules_) return {};
    std::string uid = conn.AuthUid();
    // The first refused location refuses the whole batch. Nothing has been applied at this point,
    // so there is nothing to undo.
    for (const auto& w : writes) {
      AccessRequest r;
      r.op = AccessRequest::Op::kWrite;
      r.uid = uid;
      r.path = tree::Join(w.segs);
      const Json* n = tree::Find(root_, w.segs);
      r.before = n ? tree::Materialize(*n) : Json();
      // Server timestamps are resolved by now, so the rules see the number that will be stored.
      r.after = tree::Materialize(w.value);
      r.read = RuleReader();
      std::string reason = AskRules(r);
      if (!reason.empty()) {
        return Error{Error::kPermissionDenied, "permission denied: write " + PathText(r.path) + ": " + reason};
      }
    }
    return {};
  }

  // ---- tree writes

  // Replaces the stored value at w.segs with w.value (moved), keeping what it replaced
  // in w.old. Returns true when the stored tree changed.
  bool Apply(Write& w) {
    const Segs& segs = w.segs;
    Json value = std::move(w.value);
    // The root has no parent to be erased from, so deleting it stores an empty object.
    if (segs.empty()) {
      Json v = value.is_null() ? Json::object() : std::move(value);
      if (v == root_) return false;
      w.old = std::move(root_);
      root_ = std::move(v);
      return true;
    }
    if (value.is_null()) {
      // chain[i] is the node that holds segs[i]. For a/b/c it becomes {root, a} and cur ends at b.
      std::vector<Json*> chain;
      chain.reserve(segs.size());
      Json* cur = &root_;
      for (size_t i = 0; i + 1 < segs.size(); ++i) {
        // A missing or non-object node on the way means there is nothing to delete, and the tree
        // is unchanged.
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
      // A plain value on the way to the target is replaced by an object: writing a/b over a = 5
      // discards the 5.
      if (!cur->is_object()) {
        *cur = Json::object();
        changed = true;
      }
      auto it = cur->find(segs[i]);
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
    // Rewriting an equal value reports no change, and so triggers no events.
    if (!changed && *it == value) return false;
    w.old = std::move(*it);
    *it = std::move(value);
    return true;
  }

  // ---- the commit

  Error CommitLocked(Conn& conn, std::vector<Write>& writes) {
    int64_t now = Now();
    // Timestamps come first because both the rules and the triggers look at the final values. All
    // writes of one commit share the same now.
    for (auto& w : writes) {
      if (w.has_server_values) tree::ResolveServerValues(w.value, now);
    }
    if (Error e = CheckWrites(conn, writes)) return e;

    // Trigger locations and their values before the commit.
    struct Hit {
      const TriggerRec* trigger;
      Segs segs;
      Json before;
    };
    std::vector<Hit> hits;
    // This has to come before Apply: the old values are still in the tree, and MatchTrigger reads
    // w.value, which Apply moves away.
    if (!triggers_.empty()) {
      for (const auto& t : triggers_) {
        // A set, so that several writes below one trigger location give a single hit. An update of
        // u/1/a and u/1/b hits the pattern u/{id} once, with both changes in it.
        std::set<Segs> found;
        for (const auto& w : writes) MatchTrigger(t, w, found);
        for (const auto& s : found) {
          const Json* n = tree::Find(root_, s);
          hits.push_back(Hit{&t, s, n ? tree::Materialize(*n) : Json()});
        }
      }
    }

    bool any = false;
    for (auto& w : writes) {
      w.changed = Apply(w);  // rules and triggers have seen the value
      any = any || w.changed;
    }
    // A commit that changes nothing succeeds without events or triggers.
    if (!any) return {};
    ++commits_;

    // Listener events, per connection, in listener order.
    // Within one commit: removals, then additions, then changes, then values.
    std::map<Conn*, std::array<Batch, 4>> batches;
    // Two caches, because view values are kept after the commit while the values for plain
    // listeners live only as long as the snapshots that use them.
    std::unordered_map<std::string, std::shared_ptr<const Json>> cache, view_cache;
    std::vector<Listener*> affected = AffectedListeners(writes);
    if (affected.size() > 1) {
      // Build the shallowest values first so deeper listeners share them.
      std::vector<Listener*> by_depth;
      for (Listener* l : affected) {
        if (l->plain) by_depth.push_back(l);
      }
      std::stable_sort(by_depth.begin(), by_depth.end(),
                       [](Listener* x, Listener* y) { return x->segs.size() < y->segs.size(); });
      for (Listener* l : by_depth) MaterializedAt(l->segs, l->path, cache);
    }
    for (Listener* l : affected) {
      Batch& b = batches[l->conn][EventRank(l->type)];
      if (l->plain) {
        UpdatePlain(*l, writes, cache, b);
      } else {
        UpdateView(*l, writes, view_cache, b);
      }
    }
    // Each connection gets its events as one batch, posted while the store's lock is held, so
    // batches are queued in commit order.
    for (auto& [c, ranked] : batches) {
      auto out = std::make_shared<Batch>();
      for (auto& b : ranked) {
        for (auto& t : b) out->push_back(std::move(t));
      }
      if (!out->empty()) c->Deliver(std::move(out));
    }

    for (auto& h : hits) {
      const Json* n = tree::Find(root_, h.segs);
      Json after = n ? tree::Materialize(*n) : Json();
      // A write above the pattern can hit locations it left equal. Replacing all of users while
      // just one user differs calls the trigger for that one alone.
      if (after == h.before) continue;
      Change change;
      change.path = tree::Join(h.segs);
      for (size_t i = 0; i < h.segs.size(); ++i) {
        if (!h.trigger->names[i].empty()) change.params[h.trigger->names[i]] = h.segs[i];
      }
      change.before = std::move(h.before);
      change.after = std::move(after);
      auto fn = h.trigger->fn;
      h.trigger->dispatch.post_main([fn, c = std::move(change)] { (*fn)(c); });
    }
    return {};
  }

  // Adds every location matching the pattern that this write may affect. For the pattern
  // users/{uid}, a write to users/a/name gives users/a, and a write to users gives each uid found
  // before or after.
  void MatchTrigger(const TriggerRec& t, const Write& w, std::set<Segs>& found) {
    const Segs& p = t.pattern;
    size_t common = std::min(p.size(), w.segs.size());
    for (size_t i = 0; i < common; ++i) {
      if (t.names[i].empty() && p[i] != w.segs[i]) return;
    }
    // The write is at or below the pattern, so the location is its first p.size() segments.
    if (w.segs.size() >= p.size()) {
      found.insert(Segs(w.segs.begin(), w.segs.begin() + static_cast<long>(p.size())));
      return;
    }
    // The write is above the pattern: every match below it, before or after.
    Segs cur = w.segs;
    // Both trees are searched, so that locations that disappear are found as well as those that
    // appear.
    const Json* old_node = tree::Find(root_, w.segs);
    if (old_node) Expand(t, *old_node, cur, found);
    Expand(t, w.value, cur, found);
  }

  // Walks down from cur, following the literal or, for a wildcard, trying every child. cur is
  // shared by the recursion, so each push is undone after the call.
  void Expand(const TriggerRec& t, const Json& node, Segs& cur, std::set<Segs>& found) {
    if (cur.size() == t.pattern.size()) {
      found.insert(cur);
      return;
    }
    if (!node.is_object()) return;
    size_t i = cur.size();
    if (t.names[i].empty()) {
      auto it = node.find(t.pattern[i]);
      if (it == node.end()) return;
      cur.push_back(t.pattern[i]);
      Expand(t, *it, cur, found);
      cur.pop_back();
    } else {
      for (auto it = node.begin(); it != node.end(); ++it) {
        cur.push_back(it.key());
        Expand(t, it.value(), cur, found);
        cur.pop_back();
      }
    }
  }

  // Collects the listeners above, at and below the changed locations. It depends on listener paths
  // having the same form as the text built here: segments joined by single slashes, "" for the
  // root.
  std::vector<Listener*> AffectedListeners(const std::vector<Write>& writes) {
    std::vector<Listener*> out;
    if (by_path_.empty()) return out;
    for (const auto& w : writes) {
      if (!w.changed) continue;
      std::string prefix;
      // For a/b this looks up "", "a" and "a/b"; the loop ends with prefix holding the full
      // written path.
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
      for (auto it = by_path_.lower_bound(below); it != by_path_.end(); ++it) {
        if (it->first.compare(0, below.size(), below) != 0) break;
        // Needed for a write at the root, whose own listeners were already added by the loop
        // above.
        if (it->first == prefix) continue;
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
    // Ids rise with registration, so this puts events in listener order. It also brings duplicates
    // together for unique, since two writes of one update can reach the same listener.
    std::sort(out.begin(), out.end(), [](Listener* a, Listener* b) { return a->id < b->id; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // The read-back value at segs (path text key), built once per commit: a location
  // below one already built shares it (aliasing pointer into the immutable value).
  // Values kept long (query views) pass share_ancestors = false and their own cache, so
  // they never pin a large value built for a listener higher up.
  std::shared_ptr<const Json> MaterializedAt(const Segs& segs, const std::string& key,
                                             std::unordered_map<std::string, std::shared_ptr<const Json>>& cache,
                                             bool share_ancestors = true) {
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (share_ancestors && !cache.empty()) {
      std::string prefix;  // path text of segs[0..k)
      // Starts at the root, so the shallowest cached ancestor is used. For a/b/c with "a" cached,
      // k is 1 and the walk continues with b and c.
      for (size_t k = 0; k < segs.size(); ++k) {
        auto anc = cache.find(prefix);
        if (anc != cache.end()) {
          const Json* cur = anc->second.get();
          for (size_t i = k; i < segs.size() && cur; ++i) cur = ChildOf(*cur, segs[i]);
          // When the path ends early the location is absent and a null value is cached for it.
          std::shared_ptr<const Json> v =
              cur ? std::shared_ptr<const Json>(anc->second, cur) : std::make_shared<const Json>();
          cache.emplace(key, v);
          return v;
        }
        if (k > 0) prefix += '/';
        prefix += segs[k];
      }
    }
    const Json* n = tree::Find(root_, segs);
    auto v = std::make_shared<const Json>(n ? tree::Materialize(*n) : Json());
    cache.emplace(key, v);
    return v;
  }

  static const Json* ChildOf(const Json& v, const std::string& key) {
    if (v.is_object()) {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    }
    if (v.is_array()) {
      // Read-back values can be arrays where the tree has numeric keys, so the key is used as an
      // index: "2" finds the third element of an array of three, "7" finds nothing.
      int32_t i = 0;
      if (tree::ParseInt32Key(key, i) && i >= 0 && static_cast<size_t>(i) < v.size()) return &v[static_cast<size_t>(i)];
    }
    return nullptr;
  }

  void UpdatePlain(Listener& l, const std::vector<Write>& writes,
                   std::unordered_map<std::string, std::shared_ptr<const Json>>& cache, Batch& batch) {
    bool changed = false;
    for (const auto& w : writes) {
      if (!w.changed) continue;
      // Apply reported a change at or below this location, so no comparison is needed.
      if (IsPrefix(l.segs, w.segs)) {
        changed = true;  // at or below the listener: its value is different
      } else if (IsPrefix(w.segs, l.segs)) {
        // Above the listener: compare the stored values at its location.
        const Json* before = tree::Find(w.old, l.segs, w.segs.size());
        const Json* after = tree::Find(root_, l.segs);
        // Changed when the value went away, appeared or differs; a value absent both before and
        // after is no change.
        changed = before ? (!after || !(*before == *after)) : (after != nullptr);
      }
      if (changed) break;
    }
    if (!changed) return;
    batch.push_back(ValueTask(l, DataSnapshot(l.path, MaterializedAt(l.segs, l.path, cache))));
  }

  // The stored child of the view location and whether the query selects it.
  bool Select(const Listener& l, const Json* parent, const std::string& key, Json& sort) {
    if (!parent || !parent->is_object()) return false;
    auto it = parent->find(key);
    if (it == parent->end()) return false;
    const QuerySpec& s = l.qs;
    sort = Json();
    if (s.order == QuerySpec::Order::kByChild) {
      const Json* v = tree::Find(*it, l.order_child);
      // Objects are reduced to {} so that the order key does not carry a copy of a whole subtree.
      // A missing child leaves sort null.
      if (v) sort = v->is_object() ? Json::object() : *v;  // objects all sort alike
      if (s.equal_to) {
        // An equal-to filter never matches a child whose order value is an object.
        if (sort.is_object() || tree::CompareValues(sort, *s.equal_to) != 0) return false;
      }
    } else if (s.equal_to) {
      // Without order-by-child, equal-to is compared with the key as text, so the number 5 selects
      // the child with key "5".
      std::string want = s.equal_to->is_string() ? s.equal_to->get<std::string>() : s.equal_to->dump();
      if (key != want) return false;
    }
    return true;
  }

  // Fills an empty view with all children the query selects. The limit is left to Window.
  void BuildView(const Segs& segs, const QuerySpec& qs, const Segs& order_child, View& v) {
    // Select takes its query from a listener; this temporary one carries just the two fields it
    // reads.
    Listener probe;
    probe.qs = qs;
    probe.order_child = order_child;
    const Json* parent = tree::Find(root_, segs);
    if (!parent || !parent->is_object()) return;
    for (auto it = parent->begin(); it != parent->end(); ++it) {
      Json sort;
      if (!Select(probe, parent, it.key(), sort)) continue;
      // The stored children come in string order, which is query order for most lists.
      v.order.emplace_hint(v.order.end(), OrderKey{sort, it.key()});
      v.entries.emplace_hint(v.entries.end(), it.key(),
                             ViewEntry{std::move(sort), std::make_shared<const Json>(tree::Materialize(it.value()))});
    }
  }

  // The selected children a limit keeps (the last `limit` in query order), in order.
  static std::vector<const OrderKey*> Window(const View& v, int limit) {
    std::vector<const OrderKey*> out;
    size_t n = v.order.size();
    size_t keep = (limit > 0 && n > static_cast<size_t>(limit)) ? static_cast<size_t>(limit) : n;
    out.reserve(keep);
    auto it = v.order.rbegin();
    for (size_t i = 0; i < keep; ++i, ++it) out.push_back(&*it);
    std::reverse(out.begin(), out.end());
    return out;
  }

  DataSnapshot ViewSnapshot(const std::string& path, const Segs& segs, const QuerySpec& qs, const View& v) {
    auto window = Window(v, qs.limit_to_last);
    // A query that selects nothing reads as an absent value, not as an empty object.
    if (window.empty()) return DataSnapshot(path, Json());
    const Json* parent = tree::Find(root_, segs);
    Json stored = Json::object();
    std::vector<std::string> order;
    order.reserve(window.size());
    for (auto* ok : window) {
      order.push_back(ok->key);
      if (parent) {
        auto it = parent->find(ok->key);
        if (it != parent->end()) stored.emplace(ok->key, *it);
      }
    }
    // The selected children are gathered in stored form and converted together, so whether they
    // read back as an array depends on the selection, not on the full parent. The query order
    // travels separately, as JSON objects are kept in key order.
    return DataSnapshot(path, tree::Materialize(stored), std::move(order));
  }

  // Brings the view up to date with the commit and adds the events that follow. It first narrows
  // the work to the keys that may have changed, then updates the entries, and for a limited query
  // compares the window before and after.
  void UpdateView(Listener& l, const std::vector<Write>& writes,
                  std::unordered_map<std::string, std::shared_ptr<const Json>>& cache, Batch& batch) {
    View& v = *l.view;
    const Json* parent = tree::Find(root_, l.segs);
    std::set<std::string, tree::KeyLess> keys;
    bool whole = false;
    for (const auto& w : writes) {
      if (!w.changed) continue;
      // A write at or above the view can affect any child; one below it affects the single child
      // it passes through. For a view on a, a write to a/b/c checks just b.
      if (w.segs.size() <= l.segs.size()) {
        if (IsPrefix(w.segs, l.segs)) whole = true;
      } else if (IsPrefix(l.segs, w.segs)) {
        keys.insert(w.segs[l.segs.size()]);
      }
    }
    if (whole) {
      // Old entries and current children are both needed, to find the removed ones and the new
      // ones.
      for (const auto& [k, e] : v.entries) keys.insert(k);
      if (parent && parent->is_object()) {
        for (auto it = parent->begin(); it != parent->end(); ++it) keys.insert(it.key());
      }
    }
    if (keys.empty()) return;

    const int limit = l.qs.limit_to_last;
    const bool windowed = limit > 0;
    // Copies keys and values, since the pointers Window returns may refer to entries erased below.
    std::vector<std::pair<std::string, std::shared_ptr<const Json>>> old_window;
    if (windowed) {
      for (auto* ok : Window(v, limit)) old_window.emplace_back(ok->key, v.entries.at(ok->key).value);
    }

    bool any_change = false;
    Segs child_segs = l.segs;
    child_segs.push_back("");
    for (const auto& key : keys) {
      Json sort;
      // Selection is judged again for each key, because a write can move a child into or out of an
      // equal-to filter without creating or deleting it. That counts as an addition or a removal
      // here.
      bool selected = Select(l, parent, key, sort);
      auto it = v.entries.find(key);
      std::shared_ptr<const Json> value;
      if (selected) {
        child_segs.back() = key;
        std::string cpath = l.path.empty() ? key : l.path + "/" + key;
        value = MaterializedAt(child_segs, cpath, cache, /*share_ancestors=*/false);
      }
      if (it == v.entries.end()) {
        if (!selected) continue;
        v.order.insert(OrderKey{sort, key});
        v.entries.emplace(key, ViewEntry{sort, value});
        any_change = true;
        if (!windowed && l.type == EventType::kChildAdded) {
          // Called after the insert, since PrevKey looks the entry up in the order.
          batch.push_back(ChildTask(l, key, value, PrevKey(v, sort, key)));
        }
        continue;
      }
      if (!selected) {
        // A copy, because the entry is erased before its last value goes into the event. The
        // stored sort value is also what finds its place in the order.
        auto old = it->second;
        v.order.erase(OrderKey{old.sort, key});
        v.entries.erase(it);
        any_change = true;
        if (!windowed && l.type == EventType::kChildRemoved) batch.push_back(ChildTask(l, key, old.value, ""));
        continue;
      }
      // The child was written to but reads the same, so no event follows.
      if (*it->second.value == *value) continue;
      if (!(it->second.sort == sort)) {
        // A set element cannot change its place, so a new sort value means erasing under the old
        // one and inserting under the new.
        v.order.erase(OrderKey{it->second.sort, key});
        v.order.insert(OrderKey{sort, key});
      }
      it->second.sort = sort;
      it->second.value = value;
      any_change = true;
      if (!windowed && l.type == EventType::kChildChanged) {
        batch.push_back(ChildTask(l, key, value, PrevKey(v, sort, key)));
      }
    }
    if (!any_change) return;

    // With a limit, events describe the window and not the whole view. For a limit of 2 and a
    // window of b, c, adding d gives c, d: b is reported as removed and d as added. Deleting c
    // from b, c instead brings a back in as added.
    if (windowed) {
      auto now_window = Window(v, limit);
      std::map<std::string, std::shared_ptr<const Json>> before(old_window.begin(), old_window.end());
      std::map<std::string, size_t> after_pos;
      for (size_t i = 0; i < now_window.size(); ++i) after_pos[now_window[i]->key] = i;
      bool window_changed = false;
      for (const auto& [k, val] : old_window) {
        if (after_pos.count(k)) continue;
        window_changed = true;
        if (l.type == EventType::kChildRemoved) batch.push_back(ChildTask(l, k, val, ""));
      }
      for (size_t i = 0; i < now_window.size(); ++i) {
        const std::string& k = now_window[i]->key;
        std::string prev = i == 0 ? std::string() : now_window[i - 1]->key;
        const auto& val = v.entries.at(k).value;
        auto b = before.find(k);
        if (b == before.end()) {
          window_changed = true;
          if (l.type == EventType::kChildAdded) batch.push_back(ChildTask(l, k, val, prev));
        } else if (b->second != val && !(*b->second == *val)) {
          window_changed = true;
          if (l.type == EventType::kChildChanged) batch.push_back(ChildTask(l, k, val, prev));
        }
      }
      // Changes outside the window, such as a new child sorting before it, stay silent.
      if (!window_changed) return;
    }
    if (l.type == EventType::kValue) batch.push_back(ValueTask(l, ViewSnapshot(l.path, l.segs, l.qs, v)));
  }

  static std::string PrevKey(const View& v, const Json& sort, const std::string& key) {
    auto it = v.order.find(OrderKey{sort, key});
    // The first entry has no predecessor, and std::prev on begin would be invalid.
    if (it == v.order.end() || it == v.order.begin()) return "";
    return std::prev(it)->key;
  }

  static Task ValueTask(const Listener& l, DataSnapshot snap) {
    return [active = l.active, cb = l.on_value, snap = std::move(snap)] {
      // Tested when the task runs, not when it is built, so removing a listener also silences
      // events still waiting in a queue.
      if (active->load()) (*cb)(Error{}, snap);
    };
  }

  static Task ChildTask(const Listener& l, const std::string& key, std::shared_ptr<const Json> value,
                        std::string prev) {
    std::string cpath = l.path.empty() ? key : l.path + "/" + key;
    return [active = l.active, cb = l.on_child, snap = DataSnapshot(cpath, std::move(value)),
            prev = std::move(prev)] {
      if (active->load()) (*cb)(Error{}, snap, prev);
    };
  }

  std::function<int64_t()> now_ms_;
  // Guards all members below it; recursive because access rules read the store from inside a
  // locked check.
  mutable std::recursive_mutex mu_;
  Json root_;
  uint64_t next_id_ = 0;
  uint64_t commits_ = 0;
  // Owns the listeners; by_path_ has plain pointers into it, so an entry must leave both under one
  // lock.
  std::unordered_map<uint64_t, std::unique_ptr<Listener>> listeners_;
  // An ordered map, so that the listeners below a path form one contiguous range.
  std::map<std::string, std::vector<Listener*>> by_path_;
  std::vector<TriggerRec> triggers_;
  AccessRules rules_;
  std::mt19937_64 rng_;
  int64_t last_push_ms_ = 0;
  int push_rand_[12] = {};
};

// ------------------------------------------------------------------ Conn methods

void Conn::Submit(Task exec, std::function<void(const Error&)> fail) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    // Unlocked before the callbacks here and below, because they may use the connection again and
    // mu_ is not recursive.
    lock.unlock();
    fail(Error{Error::kDisconnected, "connection closed"});
    return;
  }
  // An injected failure is used up when the operation is submitted, so it strikes at once, even
  // while offline.
  if (faults_.fail_next > 0) {
    --faults_.fail_next;
    lock.unlock();
    fail(Error{Error::kFault, "injected failure"});
    return;
  }
  // A non-empty queue forces queuing even with no latency, or a new operation would overtake the
  // waiting ones.
  if (!faults_.offline && faults_.latency_ms <= 0 && ops_.empty()) {
    lock.unlock();
    exec();
    return;
  }
  // With the clock at 1000 and a latency of 50 the operation is due at 1050. While offline, a
  // passed due time is not enough; Poll also needs the connection to be back.
  int64_t due = dispatch_.now_ms() + std::max<int64_t>(0, faults_.latency_ms);
  ops_.push_back(PendingOp{due, std::move(exec)});
  SchedulePollLocked();
}

void Conn::SchedulePollLocked() {
  // Nothing is scheduled while offline; SetFaults calls this again once the connection is back.
  if (poll_scheduled_ || faults_.offline || closed_) return;
  if (ops_.empty() && events_.empty()) return;
  poll_scheduled_ = true;
  // A weak reference, so a waiting poll does not keep a dropped connection alive.
  std::weak_ptr<Conn> weak = weak_from_this();
  dispatch_.post_main([weak] {
    if (auto self = weak.lock()) self->Poll();
  });
}

// Takes what is due under the lock and runs it after the unlock, since the tasks call back into
// this connection. Events go before operations, and whatever is left is looked at again by the
// next poll.
void Conn::Poll() {
  std::vector<BatchPtr> due_events;
  std::vector<Task> due_ops;
  {
    std::lock_guard<std::mutex> lock(mu_);
    poll_scheduled_ = false;
    if (closed_ || faults_.offline) return;
    int64_t now = dispatch_.now_ms();
    while (!events_.empty() && events_.front().due <= now) {
      due_events.push_back(std::move(events_.front().batch));
      events_.pop_front();
    }
    while (!ops_.empty() && ops_.front().due <= now) {
      due_ops.push_back(std::move(ops_.front().exec));
      ops_.pop_front();
    }
  }
  for (auto& b : due_events) {
    for (auto& t : *b) t();
  }
  for (auto& op : due_ops) op();
  std::lock_guard<std::mutex> lock(mu_);
  SchedulePollLocked();
}

// Posts the batch instead of running it, so callbacks do not run inside the call that caused them.
// Batches queue up behind earlier ones even without latency, to keep commit order.
void Conn::Deliver(BatchPtr batch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (!faults_.offline && faults_.latency_ms <= 0 && events_.empty()) {
    dispatch_.post_main([batch] {
      for (auto& t : *batch) t();
    });
    return;
  }
  events_.push_back(PendingEvents{dispatch_.now_ms() + std::max<int64_t>(0, faults_.latency_ms), std::move(batch)});
  SchedulePollLocked();
}

void Conn::PostCompletion(Task task, TaskHandle handle) {
  dispatch_.post_worker([alive = alive_, task = std::move(task), handle] {
    // The callback is skipped after Close, but the handle is still completed so that nobody waits
    // on it forever. The task may be empty when the caller gave no callback.
    if (alive->load() && task) task();
    handle.Complete();
  });
}

void Conn::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  bool was_offline = faults_.offline;
  faults_ = faults;
  if (faults_.fail_next < 0) faults_.fail_next = 0;
  // The .info/connected listeners hear of a flip of the offline flag alone, not of other fault
  // settings. Their events skip the held queue, or the news of going offline would wait until the
  // connection was back.
  if (was_offline != faults_.offline && !closed_) {
    bool connected = !faults_.offline;
    for (const auto& [id, l] : connected_listeners_) {
      dispatch_.post_main([l = l, connected] {
        if (l.active->load()) (*l.cb)(Error{}, DataSnapshot(".info/connected", Json(connected)));
      });
    }
  }
  // Restarts the queues after coming back online; otherwise what was held would wait for the next
  // operation or event.
  SchedulePollLocked();
}

Conn::~Conn() {
  Close();
  // Also covers a listener added by another thread while Close() ran.
  if (auto store = store_.lock()) store->RemoveConnListeners(*this);
}

void Conn::Close() {
  // The queues are swapped into locals so that the callbacks they own are destroyed after the
  // unlock.
  std::deque<PendingOp> ops;
  std::deque<PendingEvents> events;
  std::map<ListenerHandle, InfoListener> info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // Set before the store is asked to remove listeners. AddListener tests it under the store's
    // lock, so a listener added at the same time is either refused there or removed below.
    closed_ = true;
    alive_->store(false);
    ops.swap(ops_);
    events.swap(events_);
    for (auto& [id, l] : connected_listeners_) l.active->store(false);
    info.swap(connected_listeners_);
  }
  if (auto store = store_.lock()) store->RemoveConnListeners(*this);
}

// Reports an outcome without going through Submit, so it does not wait while offline and uses up
// no injected fault.
TaskHandle Conn::FailNow(const Error& e, Completion done) {
  TaskHandle h;
  PostCompletion(done ? Task([done, e] { done(e); }) : Task(), h);
  return h;
}

TaskHandle Conn::Fail(const Error& error, Completion done) { return FailNow(error, std::move(done)); }

std::string Conn::NewPushKey() {
  if (auto store = store_.lock()) return store->NewPushKey();
  // Without a store no write can succeed; still hand out a well-formed key.
  static constexpr char kChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string key(20, '-');
  int64_t t = dispatch_.now_ms ? dispatch_.now_ms() : 0;
  for (int i = 7; i >= 0; --i) {
    key[i] = kChars[t % 64];
    t /= 64;
  }
  return key;
}

TaskHandle Conn::Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) {
  TaskHandle h;
  Segs segs;
  std::string err;
  // Captures this, which is sound because it is called before Get returns: here directly or by
  // Submit. The operation itself may be queued and takes a weak reference instead.
  auto fail = [this, done, h, path](const Error& e) {
    PostCompletion(done ? Task([done, e, path] { done(e, DataSnapshot(path, Json())); }) : Task(), h);
  };
  if (!SplitPath(path, segs, &err)) {
    fail(Error{Error::kInvalidArgument, err});
    return h;
  }
  if (IsInfo(segs)) {  // answered by the connection itself, also while offline
    // Stays null for names under .info other than these two.
    Json v;
    if (segs.size() == 2 && segs[1] == "serverTimeOffset") v = 0;
    if (segs.size() == 2 && segs[1] == "connected") v = !Offline();
    PostCompletion(done ? Task([done, snap = DataSnapshot(path, v)] { done(Error{}, snap); }) : Task(), h);
    return h;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  Submit(
      [weak, segs, path, qs, done, h] {
        auto self = weak.lock();
        if (!self) return;
        DataSnapshot snap;
        Error e;
        if (auto store = self->store_.lock()) {
          e = store->ReadOnce(*self, segs, path, qs, snap);
        } else {
          e = Error{Error::kDisconnected, "database is gone"};
        }
        self->PostCompletion(done ? Task([done, e, snap] { done(e, snap); }) : Task(), h);
      },
      fail);
  return h;
}

namespace {

// Splits path and turns value into a Write, or fails with a message.
bool MakeWrite(const std::string& path, const Json& value, Write& w, std::string* err) {
  if (!SplitPath(path, w.segs, err)) return false;
  if (IsInfo(w.segs)) {
    *err = "cannot write to " + path;
    return false;
  }
  // Normalize also gets the depth of the location, since the value will sit that far below the
  // root.
  return tree::Normalize(value, static_cast<int>(w.segs.size()), w.value, w.has_server_values, err);
}

}  // namespace

TaskHandle Conn::SubmitWrites(std::vector<Write> writes, Completion done) {
  TaskHandle h;
  std::weak_ptr<Conn> weak = weak_from_this();
  Submit(
      [weak, writes = std::move(writes), done, h]() mutable {
        auto self = weak.lock();
        if (!self) return;
        Error e;
        if (auto store = self->store_.lock()) {
          e = store->ClientWrite(*self, std::move(writes));
        } else {
          e = Error{Error::kDisconnected, "database is gone"};
        }
        if (done) {
          self->PostCompletion([done, e] { done(e); }, h);
        } else {
          // With no callback there is nothing to post, so the handle completes directly.
          h.Complete();
        }
      },
      [this, done, h](const Error& e) { PostCompletion(done ? Task([done, e] { done(e); }) : Task(), h); });
  return h;
}

// Path and value are checked before queuing, so a malformed write fails right away even while
// offline.
TaskHandle Conn::Set(const std::string& path, const Json& value, Completion done) {
  std::vector<Write> writes(1);
  std::string err;
  if (!MakeWrite(path, value, writes[0], &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
  return SubmitWrites(std::move(writes), std::move(done));
}

// Turns the object into one list of writes committed together. A single bad key or value fails the
// whole update before anything is queued.
TaskHandle Conn::Update(const std::string& path, const Json& path_to_value, Completion done) {
  Segs base;
  std::string err;
  if (!SplitPath(path, base, &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
  if (!path_to_value.is_object()) {
    return FailNow(Error{Error::kInvalidArgument, "update takes an object of paths to values"}, std::move(done));
  }
  std::vector<Write> writes;
  writes.reserve(path_to_value.size());
  for (auto it = path_to_value.begin(); it != path_to_value.end(); ++it) {
    Write w;
    std::string full = path.empty() ? it.key() : path + "/" + it.key();
    if (!MakeWrite(full, it.value(), w, &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
    writes.push_back(std::move(w));
  }
  {
    // Sorted by segments, a path comes directly before those below it, so comparing neighbours
    // finds every overlap, including equal paths. For a, a/b and c the first pair is refused.
    // Without this the result would depend on the order of the writes.
    std::vector<const Segs*> sorted;
    for (const auto& w : writes) sorted.push_back(&w.segs);
    std::sort(sorted.begin(), sorted.end(), [](const Segs* a, const Segs* b) { return *a < *b; });
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (IsPrefix(*sorted[i - 1], *sorted[i])) {
        return FailNow(Error{Error::kInvalidArgument, "update paths overlap: " + tree::Join(*sorted[i - 1]) + " and " +
                                                          tree::Join(*sorted[i])},
                       std::move(done));
      }
    }
  }
  // An empty update is a success that touches nothing; the Error passed here carries no error.
  if (writes.empty()) return FailNow(Error{}, std::move(done));
  return SubmitWrites(std::move(writes), std::move(done));
}

// Runs the handler without holding a lock and commits only if the stored value is still the one
// the handler saw. If another write came between, TxnCommit hands back the newer value and the
// handler runs again on it.
TaskHandle Conn::Transaction(const std::string& path, TransactionHandler handler, TransactionCompletion done) {
  TaskHandle h;
  Segs segs;
  std::string err;
  auto fail = [this, done, h, path](const Error& e) {
    PostCompletion(done ? Task([done, e, path] { done(e, false, DataSnapshot(path, Json())); }) : Task(), h);
  };
  // err is empty when the path itself was fine but lies under .info or the handler is missing, so
  // a general message is used then.
  if (!SplitPath(path, segs, &err) || IsInfo(segs) || !handler) {
    fail(Error{Error::kInvalidArgument, err.empty() ? "invalid transaction on " + PathText(path) : err});
    return h;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  auto run = [weak, segs, path, handler, done, h] {
    auto self = weak.lock();
    if (!self) return;
    auto finish = [&](const Error& e, bool committed, Json value) {
      self->PostCompletion(
          done ? Task([done, e, committed, snap = DataSnapshot(path, std::move(value))] { done(e, committed, snap); })
               : Task(),
          h);
    };
    auto store = self->store_.lock();
    if (!store) return finish(Error{Error::kDisconnected, "database is gone"}, false, Json());
    Json seen;
    if (Error e = store->TxnRead(*self, segs, path, seen)) return finish(e, false, Json());
    // With 5 stored, the first run sees null, the commit finds 5 and reports stale, and the second
    // run sees 5. With nothing stored, the first run commits.
    if (self->GetFaults().transaction_first_run_null) seen = Json();
    Json current;
    for (int run_no = 1; run_no <= kMaxTransactionRuns; ++run_no) {
      // seen stays in stored form for the comparison in TxnCommit, while the handler gets the
      // read-back form.
      current = tree::Materialize(seen);
      std::optional<Json> result;
      try {
        result = handler(current);
      } catch (const std::exception& ex) {
        // A handler that trips over the data it was given fails its transaction only.
        return finish(Error{Error::kAborted, std::string("transaction handler failed: ") + ex.what()}, false, current);
      }
      if (!result) return finish(Error{Error::kAborted, "transaction aborted"}, false, current);
      Write w;
      w.segs = segs;
      std::string nerr;
      if (!tree::Normalize(*result, static_cast<int>(segs.size()), w.value, w.has_server_values, &nerr)) {
        return finish(Error{Error::kInvalidArgument, nerr}, false, current);
      }
      Error e;
      Json committed;
      switch (store->TxnCommit(*self, segs, seen, std::move(w), e, committed)) {
        case StoreImpl::TxnOutcome::kStale:
          // Continues the for loop, with seen now refreshed by TxnCommit.
          continue;
        case StoreImpl::TxnOutcome::kUnchanged:
        case StoreImpl::TxnOutcome::kCommitted:
          return finish(Error{}, true, std::move(committed));
        case StoreImpl::TxnOutcome::kError:
          return finish(e, false, current);
      }
    }
    finish(Error{Error::kTooManyRetries, "transaction on " + PathText(path) + " saw a changed value 25 times"}, false,
           tree::Materialize(seen));
  };
  // The queue decides when the transaction starts; the handler then runs on a worker. Later
  // operations of this connection do not wait for it to finish.
  Submit([this, run] { dispatch_.post_worker(run); }, fail);
  return h;
}

ListenerHandle Conn::Listen(const std::string& path, const QuerySpec& qs, EventType type, ValueListener on_value,
                            ChildListener on_child) {
  auto l = std::make_unique<Listener>();
  l->path = path;
  l->qs = qs;
  l->type = type;
  if (on_value) l->on_value = std::make_shared<ValueListener>(std::move(on_value));
  if (on_child) l->on_child = std::make_shared<ChildListener>(std::move(on_child));
  std::string err;
  bool ok = SplitPath(path, l->segs, &err) && CheckQuery(qs, l->order_child, &err);
  // A value listener must come with the value callback alone, a child listener with the child
  // callback alone.
  if (ok && ((type == EventType::kValue) != static_cast<bool>(l->on_value) ||
             (type != EventType::kValue) != static_cast<bool>(l->on_child))) {
    ok = false;
    err = "listener callback missing";
  }
  l->plain = QueryIsPlain(qs) && type == EventType::kValue;
  // Sends the error to whichever callback was given, through Deliver, so it reaches the main
  // thread and is held back while offline like other events.
  auto post_error = [&](const Error& e) {
    auto batch = std::make_shared<Batch>();
    DataSnapshot snap(path, Json());
    if (l->on_value) batch->push_back([cb = l->on_value, e, snap] { (*cb)(e, snap); });
    if (l->on_child) batch->push_back([cb = l->on_child, e, snap] { (*cb)(e, snap, ""); });
    Deliver(batch);
  };
  if (!ok) {
    post_error(Error{Error::kInvalidArgument, err});
    return 0;
  }
  if (IsInfo(l->segs)) {
    Json v;
    if (l->segs.size() == 2 && l->segs[1] == "serverTimeOffset") v = 0;
    // Read before mu_ is locked below, because Offline takes the same non-recursive mutex.
    if (l->segs.size() == 2 && l->segs[1] == "connected") v = !Offline();
    if (type != EventType::kValue) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    // Answered at once, also while offline; .info/connected then follows SetOffline.
    dispatch_.post_main([active = l->active, cb = l->on_value, snap = DataSnapshot(path, v)] {
      if (active->load()) (*cb)(Error{}, snap);
    });
    // Other .info values do not change, so the one event is all there is and no handle is needed.
    if (!(l->segs.size() == 2 && l->segs[1] == "connected")) return 0;
    ListenerHandle id = ++next_info_id_;
    connected_listeners_[id] = InfoListener{l->active, l->on_value};
    return id;
  }
  auto store = store_.lock();
  if (!store) {
    post_error(Error{Error::kDisconnected, "database is gone"});
    return 0;
  }
  {
    // The lock is released again before AddListener, which takes the store's lock first and
    // repeats this test under it.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
  }
  return store->AddListener(*this, std::move(l));
}

void Conn::Unlisten(ListenerHandle handle) {
  // Zero is what Listen returns when nothing was registered.
  if (handle == 0) return;
  if (handle & kInfoHandleBit) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = connected_listeners_.find(handle);
    if (it != connected_listeners_.end()) {
      // Clearing the flag also stops a connected event that is already posted.
      it->second.active->store(false);
      connected_listeners_.erase(it);
    }
    return;
  }
  if (auto store = store_.lock()) store->RemoveListener(*this, handle);
}

}  // namespace

std::shared_ptr<EmbeddedStore> EmbeddedStore::Create(std::function<int64_t()> now_ms) {
  return std::make_shared<StoreImpl>(std::move(now_ms));
}

}  // namespace kv::db
