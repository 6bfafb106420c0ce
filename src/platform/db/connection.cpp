/*
 * Runs one client's reads, writes, transactions and listeners against a store it holds only
 * weakly. Operations pass through Submit, which fails them, runs them at once or queues them with
 * a due time; events pass through Deliver, which posts or queues them likewise. Poll drains both
 * queues and is posted again while anything waits. Completions go to a worker through
 * PostCompletion, listener batches to main. mu_ guards the queues, the faults and the closed flag,
 * and is released before operations, listener batches or store calls run.
 */
#include "platform/db/connection.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/db/push_key.h"
#include "platform/db/query_view.h"
#include "platform/db/store.h"
#include "platform/db/tree.h"

namespace kv::db::embedded {

namespace {

// Splits path and turns value into a Write, or fails with a message.
bool MakeWrite(const std::string& path, const Json& value, Write& w, std::string* err) {
  if (!SplitPath(path, w.segs, err)) return false;
  if (IsInfo(w.segs)) {
    *err = "cannot write to " + path;
    return false;
  }
  return tree::Normalize(value, static_cast<int>(w.segs.size()), w.value, w.has_server_values, err);
}

Error StoreGone() { return Error{Error::kDisconnected, "database is gone"}; }

// kTooLarge when what a write hands over (value) is over the limits of the connection.
Error CheckSize(const StoreImpl& store, bool admin, const std::string& path, const Json& value) {
  WriteLimits limits = store.LimitsFor(admin);
  tree::ValueSize size;
  // A false result means a limit was passed, and size tells which. If both were, the message names
  // the leaf count.
  if (tree::AddValueSize(value, limits.max_text_bytes, limits.max_leaves, size)) return {};
  std::string over = size.leaves > limits.max_leaves
                         ? "more than " + std::to_string(limits.max_leaves) + " leaf values"
                         : "more than " + std::to_string(limits.max_text_bytes) + " bytes of JSON text";
  return Error{Error::kTooLarge, "write to " + PathText(path) + " is too large: " + over + " (the limit of one write)"};
}

}  // namespace

// ------------------------------------------------------------------ state and faults

void Conn::SetAuthUid(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  uid_ = uid;
}

std::string Conn::AuthUid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uid_;
}

Faults Conn::GetFaults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

bool Conn::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Conn::Offline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_.offline;
}

void Conn::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  bool was_offline = faults_.offline;
  faults_ = faults;
  if (faults_.fail_next < 0) faults_.fail_next = 0;
  // Info listeners hear of a real change only, so setting a new latency while online tells them
  // nothing.
  if (was_offline != faults_.offline && !closed_) info_.ConnectedChanged(!faults_.offline, dispatch_);
  // Poll does not repost itself while offline, so coming back online must restart it here;
  // otherwise the queues would sit until the next operation or event.
  SchedulePollLocked();
}

Conn::~Conn() {
  Close();
  // Also covers a listener added by another thread while Close() ran.
  if (auto store = store_.lock()) store->RemoveConnListeners(*this);
}

// Drops queued operations and events without running them. They are swapped into locals declared
// outside the lock, so the callbacks they hold are destroyed after mu_ is released. Clearing
// alive_ also stops completions already posted to a worker from calling their callback. A second
// call returns early.
void Conn::Close() {
  std::deque<PendingOp> ops;
  std::deque<PendingEvents> events;
  std::vector<std::shared_ptr<ValueListener>> info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    alive_->store(false);
    ops.swap(ops_);
    events.swap(events_);
    info = info_.Close();
  }
  if (auto store = store_.lock()) store->RemoveConnListeners(*this);
}

// ------------------------------------------------------------------ queueing

void Conn::Submit(Task exec, std::function<void(const Error&)> fail) {
  // The lock is released before fail or exec is called: exec hands this connection to the store,
  // and mu_ cannot be taken twice by one thread. fail is only called from here and never queued.
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    lock.unlock();
    fail(Error{Error::kDisconnected, "connection closed"});
    return;
  }
  if (faults_.fail_next > 0) {
    --faults_.fail_next;
    lock.unlock();
    fail(Error{Error::kFault, "injected failure"});
    return;
  }
  // The empty-queue test keeps the order: after latency is set back to 0, a new operation still
  // waits behind those queued earlier.
  if (!faults_.offline && faults_.latency_ms <= 0 && ops_.empty()) {
    lock.unlock();
    exec();
    return;
  }
  // At time 1000 with a latency of 200 the operation is due at 1200. One queued offline without
  // latency is due at once but waits until the connection is online.
  int64_t due = dispatch_.now_ms() + std::max<int64_t>(0, faults_.latency_ms);
  ops_.push_back(PendingOp{due, std::move(exec)});
  SchedulePollLocked();
}

// The caller holds mu_. poll_scheduled_ allows one posted Poll at a time, and the weak pointer
// keeps that post from prolonging the connection's life.
void Conn::SchedulePollLocked() {
  if (poll_scheduled_ || faults_.offline || closed_) return;
  if (ops_.empty() && events_.empty()) return;
  poll_scheduled_ = true;
  std::weak_ptr<Conn> weak = weak_from_this();
  dispatch_.post_main([weak] {
    if (auto self = weak.lock()) self->Poll();
  });
}

void Conn::Poll() {
  std::vector<BatchPtr> due_events;
  std::vector<Task> due_ops;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the early return, so that SetFaults can schedule a poll again after an
    // offline spell.
    poll_scheduled_ = false;
    if (closed_ || faults_.offline) return;
    int64_t now = dispatch_.now_ms();
    // Only the front is tested, so order wins over due time. If one entry is due at 1200 and a
    // later one, queued after latency was lowered, at 1060, the later one still waits until 1200.
    // The operations below follow the same rule.
    while (!events_.empty() && events_.front().due <= now) {
      due_events.push_back(std::move(events_.front().batch));
      events_.pop_front();
    }
    while (!ops_.empty() && ops_.front().due <= now) {
      due_ops.push_back(std::move(ops_.front().exec));
      ops_.pop_front();
    }
  }
  // Everything due was moved out under the lock and runs without it, so a listener may call back
  // into this connection. Events that are due run before operations that are due.
  for (auto& b : due_events) {
    for (auto& t : *b) t();
  }
  for (auto& op : due_ops) op();
  std::lock_guard<std::mutex> lock(mu_);
  SchedulePollLocked();
}

void Conn::Deliver(BatchPtr batch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  // As in Submit, a batch may skip the queue only when no earlier batch is waiting in it.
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
  // The task captures the shared alive flag instead of the connection, which may be gone by the
  // time it runs. After Close the callback is skipped but the handle is still completed, so code
  // waiting on it is released. Complete comes last, once the callback has returned.
  dispatch_.post_worker([alive = alive_, task = std::move(task), handle] {
    if (alive->load() && task) task();
    handle.Complete();
  });
}

// Bypasses Submit, so the outcome arrives even while offline and uses up no injected failure.
TaskHandle Conn::FailNow(const Error& e, Completion done) {
  TaskHandle h;
  PostCompletion(done ? Task([done, e] { done(e); }) : Task(), h);
  return h;
}

TaskHandle Conn::Fail(const Error& error, Completion done) { return FailNow(error, std::move(done)); }

std::string Conn::NewPushKey() {
  if (auto store = store_.lock()) return store->NewPushKey();
  // Without a store no write can succeed; still hand out a well-formed key.
  return PushKeyAt(dispatch_.now_ms ? dispatch_.now_ms() : 0);
}

// ------------------------------------------------------------------ reads

TaskHandle Conn::Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) {
  TaskHandle h;
  Segs segs;
  std::string err;
  // Capturing this is enough here because fail runs only during this call, directly or inside
  // Submit. The operation below can be queued, so it holds a weak pointer instead.
  auto fail = [this, done, h, path](const Error& e) {
    PostCompletion(done ? Task([done, e, path] { done(e, DataSnapshot(path, Json())); }) : Task(), h);
  };
  if (!SplitPath(path, segs, &err)) {
    fail(Error{Error::kInvalidArgument, err});
    return h;
  }
  if (IsInfo(segs)) {  // answered by the connection itself, also while offline
    Json v = InfoAnswerer::ValueOf(segs, !Offline());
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
          e = StoreGone();
        }
        self->PostCompletion(done ? Task([done, e, snap] { done(e, snap); }) : Task(), h);
      },
      fail);
  return h;
}

// ------------------------------------------------------------------ writes

TaskHandle Conn::SubmitWrites(std::vector<Write> writes, Completion done) {
  TaskHandle h;
  std::weak_ptr<Conn> weak = weak_from_this();
  // The lambda is mutable so that it can move the writes into the store; it must therefore run
  // only once. They go over in a single ClientWrite.
  Submit(
      [weak, writes = std::move(writes), done, h]() mutable {
        auto self = weak.lock();
        if (!self) return;
        Error e;
        if (auto store = self->store_.lock()) {
          e = store->ClientWrite(*self, std::move(writes));
        } else {
          e = StoreGone();
        }
        // Without a callback there is nothing to run on a worker, so the handle completes in
        // place.
        if (done) {
          self->PostCompletion([done, e] { done(e); }, h);
        } else {
          h.Complete();
        }
      },
      [this, done, h](const Error& e) { PostCompletion(done ? Task([done, e] { done(e); }) : Task(), h); });
  return h;
}

TaskHandle Conn::Set(const std::string& path, const Json& value, Completion done) {
  // The size is checked on the raw value, before MakeWrite spends work converting it. With the
  // store gone the check is skipped and the submitted operation reports that instead.
  if (auto store = store_.lock())
    if (Error e = CheckSize(*store, admin_, path, value)) return FailNow(e, std::move(done));
  std::vector<Write> writes(1);
  std::string err;
  if (!MakeWrite(path, value, writes[0], &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
  return SubmitWrites(std::move(writes), std::move(done));
}

TaskHandle Conn::Update(const std::string& path, const Json& path_to_value, Completion done) {
  Segs base;
  std::string err;
  if (!SplitPath(path, base, &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
  if (!path_to_value.is_object()) {
    return FailNow(Error{Error::kInvalidArgument, "update takes an object of paths to values"}, std::move(done));
  }
  // The whole object is measured at once, so the limit applies to the sum of an update's values,
  // not to each path.
  if (auto store = store_.lock())
    if (Error e = CheckSize(*store, admin_, path, path_to_value)) return FailNow(e, std::move(done));
  std::vector<Write> writes;
  writes.reserve(path_to_value.size());
  for (auto it = path_to_value.begin(); it != path_to_value.end(); ++it) {
    Write w;
    // Keys may span several segments: path "rooms/r1" with key "a/b" writes "rooms/r1/a/b". With
    // an empty path the key stands alone.
    std::string full = path.empty() ? it.key() : path + "/" + it.key();
    if (!MakeWrite(full, it.value(), w, &err)) return FailNow(Error{Error::kInvalidArgument, err}, std::move(done));
    writes.push_back(std::move(w));
  }
  {
    // Sorting by segments puts a path directly before the paths below it, so comparing neighbours
    // finds an overlap: "a" with "a/b" fails, "a/b" with "a/c" passes. Sorting the joined text
    // would not do, because "a-b" would land between "a" and "a/b". The pointers stay valid
    // because writes no longer grows.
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
  // An empty update succeeds without reaching the store; Error{} means no error.
  if (writes.empty()) return FailNow(Error{}, std::move(done));
  return SubmitWrites(std::move(writes), std::move(done));
}

TaskHandle Conn::Transaction(const std::string& path, TransactionHandler handler, TransactionCompletion done) {
  TaskHandle h;
  Segs segs;
  std::string err;
  auto fail = [this, done, h, path](const Error& e) {
    PostCompletion(done ? Task([done, e, path] { done(e, false, DataSnapshot(path, Json())); }) : Task(), h);
  };
  // err is still empty when the path itself was fine and the info path or the missing handler is
  // at fault, hence the fallback text.
  if (!SplitPath(path, segs, &err) || IsInfo(segs) || !handler) {
    fail(Error{Error::kInvalidArgument, err.empty() ? "invalid transaction on " + PathText(path) : err});
    return h;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  auto run = [weak, segs, path, handler, done, h, admin = admin_] {
    auto self = weak.lock();
    if (!self) return;
    auto finish = [&](const Error& e, bool committed, Json value) {
      self->PostCompletion(
          done ? Task([done, e, committed, snap = DataSnapshot(path, std::move(value))] { done(e, committed, snap); })
               : Task(),
          h);
    };
    auto store = self->store_.lock();
    if (!store) return finish(StoreGone(), false, Json());
    Json seen;
    if (Error e = store->TxnRead(*self, segs, path, seen)) return finish(e, false, Json());
    // Simulates a client that starts without the value: the first run gets null, and that null is
    // also what TxnCommit is given as seen.
    if (self->GetFaults().transaction_first_run_null) seen = Json();
    Json current;
    for (int run_no = 1; run_no <= kMaxTransactionRuns; ++run_no) {
      current = tree::Materialize(seen);
      std::optional<Json> result;
      try {
        result = handler(current);
      } catch (const std::exception& ex) {
        // A handler that trips over the data it was given fails its transaction only.
        return finish(Error{Error::kAborted, std::string("transaction handler failed: ") + ex.what()}, false, current);
      }
      // Returning nullopt is how a handler aborts; nothing is written and the value it was given
      // is reported back.
      if (!result) return finish(Error{Error::kAborted, "transaction aborted"}, false, current);
      if (Error e = CheckSize(*store, admin, path, *result)) return finish(e, false, current);
      Write w;
      w.segs = segs;
      std::string nerr;
      if (!tree::Normalize(*result, static_cast<int>(segs.size()), w.value, w.has_server_values, &nerr)) {
        return finish(Error{Error::kInvalidArgument, nerr}, false, current);
      }
      Error e;
      Json committed;
      // seen goes along so that the store can tell whether the value moved on since the handler
      // saw it. A stale result calls the handler again, up to kMaxTransactionRuns times, so a
      // handler must tolerate repeated calls.
      switch (store->TxnCommit(*self, segs, seen, std::move(w), e, committed)) {
        case StoreImpl::TxnOutcome::kStale:
          continue;
        // An unchanged value counts as success too, and the caller gets committed = true.
        case StoreImpl::TxnOutcome::kUnchanged:
        case StoreImpl::TxnOutcome::kCommitted:
          return finish(Error{}, true, std::move(committed));
        case StoreImpl::TxnOutcome::kError:
          return finish(e, false, current);
      }
    }
    finish(Error{Error::kTooManyRetries, "transaction on " + PathText(path) + " saw a changed value " +
                                             std::to_string(kMaxTransactionRuns) + " times"},
           false, tree::Materialize(seen));
  };
  // The handler runs on a worker, not in the caller or in Poll. this is valid in the outer lambda
  // because only this connection's Submit or Poll calls it; run may start later and so locks its
  // weak pointer.
  Submit([this, run] { dispatch_.post_worker(run); }, fail);
  return h;
}

// ------------------------------------------------------------------ listeners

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
  // The callback must match the type exactly: kValue with on_child set fails, even if on_value is
  // set too.
  if (ok && ((type == EventType::kValue) != static_cast<bool>(l->on_value) ||
             (type != EventType::kValue) != static_cast<bool>(l->on_child))) {
    ok = false;
    err = "listener callback missing";
  }
  l->plain = QueryIsPlain(qs) && type == EventType::kValue;
  // Refers to l, so it may only be used before l is moved into the store. The error passes through
  // Deliver and is held back by latency or offline like an ordinary event.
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
  if (IsInfo(l->segs)) return ListenInfo(*l);
  auto store = store_.lock();
  if (!store) {
    post_error(StoreGone());
    return 0;
  }
  {
    // The braces end the lock before AddListener is called.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
  }
  return store->AddListener(*this, std::move(l));
}

ListenerHandle Conn::ListenInfo(Listener& l) {
  // Offline() takes mu_ itself, so it has to be called before the lock below.
  Json v = InfoAnswerer::ValueOf(l.segs, !Offline());
  // Info paths serve value listeners only; a child listener gets handle 0 and no callback.
  if (l.type != EventType::kValue) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return 0;
  // Answered at once, also while offline; .info/connected then follows SetOffline.
  dispatch_.post_main([active = l.active, cb = l.on_value, snap = DataSnapshot(l.path, v)] {
    if (active->load()) (*cb)(Error{}, snap);
  });
  // Other info paths are answered once and leave nothing to remove, so they return 0, which
  // Unlisten ignores.
  if (!InfoAnswerer::IsConnectedPath(l.segs)) return 0;
  return info_.KeepConnectedListener(l.active, l.on_value);
}

void Conn::Unlisten(ListenerHandle handle) {
  if (handle == 0) return;
  // The handle itself tells whether info_ or the store issued it, so a listener is removed where
  // it was added.
  if (InfoAnswerer::OwnsHandle(handle)) {
    std::lock_guard<std::mutex> lock(mu_);
    info_.Remove(handle);
    return;
  }
  if (auto store = store_.lock()) store->RemoveListener(*this, handle);
}

}  // namespace kv::db::embedded
