#pragma once
// Internal to the embedded store: one client (or admin) connection, the Backend that a
// Database of the embedded store forwards to.
//
// Operations go to the store in submission order: at once while the connection is
// online without latency, otherwise queued and run on the connection's main thread
// when due (after the latency, once back online). Listener events the store hands over
// are delivered the same way. An injected failure (Faults::fail_next) or a closed
// connection fails the operation through its completion instead. The .info locations
// are answered here (InfoAnswerer), also while offline.
//
// Lock order: the store's lock, then the connection's, never the other way round.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/backend.h"
#include "platform/db/info.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

class StoreImpl;
struct Listener;

class Conn : public Backend, public std::enable_shared_from_this<Conn> {
 public:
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
  void SetAuthUid(const std::string& uid) override;
  std::string AuthUid() const override;
  void SetFaults(const Faults& faults) override;
  Faults GetFaults() const override;
  void Close() override;

  bool admin() const { return admin_; }
  bool Closed() const;
  bool Offline() const;

  // Hands listener events to the App (in order, after the added latency, held while offline).
  void Deliver(BatchPtr batch);
  // Runs a completion as a worker task; skipped once the connection is closed.
  void PostCompletion(Task task, TaskHandle handle);

 private:
  // Runs exec now, or queues it behind earlier operations (offline, latency).
  // fail is called instead when the operation is to fail (injected fault, closed).
  void Submit(Task exec, std::function<void(const Error&)> fail);
  void SchedulePollLocked();
  void Poll();
  TaskHandle FailNow(const Error& e, Completion done);
  // Applies writes to the store as one operation; done gets the outcome.
  TaskHandle SubmitWrites(std::vector<Write> writes, Completion done);
  // Answers a listener on an .info location.
  ListenerHandle ListenInfo(Listener& l);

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
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::string uid_;
  Faults faults_;
  std::deque<PendingOp> ops_;
  std::deque<PendingEvents> events_;
  bool poll_scheduled_ = false;
  InfoAnswerer info_;
};

}  // namespace kv::db::embedded
