#pragma once
// Client API of the realtime JSON-tree database. One Database object is one client
// connection (one per App, plus admin connections for the server functions). The same
// API is served by the embedded store (in-process) and, later, by the networked client.
//
// Threading contract (every backend of this API keeps it):
//  * listener callbacks (value / child events) run on the owner's main thread, via
//    Dispatch::post_main, in commit order, never re-entrantly inside the call that
//    caused them;
//  * completions of reads, writes and transactions run as worker tasks
//    (Dispatch::post_worker); use App::RunOnMain to continue on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"

namespace kv::db {

using Json = nlohmann::json;

struct Error {
  enum Code {
    kNone = 0,
    kInvalidArgument,
    kPermissionDenied,
    kDisconnected,
    kTooManyRetries,
    kAborted,
    kFault,
    kTooLarge,  // a write over the server's size limits (text size or leaf values per write)
  };
  Code code = kNone;
  std::string message;
  bool ok() const { return code == kNone; }
  explicit operator bool() const { return code != kNone; }  // true when there is an error
};

class Backend;  // implementation: embedded store connection or network client
class DatabaseReference;

// An immutable view of the data at one location (after query ordering/limits).
class DataSnapshot {
 public:
  DataSnapshot() = default;
  DataSnapshot(std::string path, Json value, std::vector<std::string> child_order = {});
  // Shares an already built value (many listeners at one location see one copy).
  DataSnapshot(std::string path, std::shared_ptr<const Json> value, std::vector<std::string> child_order = {});

  std::string Key() const;          // last path segment ("" at the root)
  const std::string& Path() const { return path_; }
  bool Exists() const { return value_ && !value_->is_null(); }
  // The value as JSON, arrays-looking objects read back as arrays; null when absent.
  const Json& Value() const;
  // The raw JSON text of the value ("null" when absent).
  std::string GetRawJsonValue() const { return Value().dump(-1, ' ', false, Json::error_handler_t::replace); }
  bool HasChildren() const;
  size_t ChildrenCount() const;
  // Children in query order (order-by-child / by-key / window); by key order otherwise.
  std::vector<DataSnapshot> Children() const;
  DataSnapshot Child(std::string_view relative_path) const;
  bool HasChild(std::string_view relative_path) const { return Child(relative_path).Exists(); }

 private:
  std::string path_;
  std::shared_ptr<const Json> value_;  // null pointer = absent
  std::vector<std::string> order_;  // child keys in query order; empty = key order
};

using Completion = std::function<void(const Error&)>;
using ReadCompletion = std::function<void(const Error&, const DataSnapshot&)>;
// Returns the new value, or std::nullopt to abort. May be called several times.
using TransactionHandler = std::function<std::optional<Json>(const Json& current)>;
using TransactionCompletion = std::function<void(const Error&, bool committed, const DataSnapshot&)>;

using ValueListener = std::function<void(const Error&, const DataSnapshot&)>;
// previous_child_key: key of the sibling before it in query order ("" when first).
using ChildListener = std::function<void(const Error&, const DataSnapshot&, const std::string& previous_child_key)>;

using ListenerHandle = uint64_t;

struct QuerySpec {
  enum class Order { kDefault, kByKey, kByChild };
  Order order = Order::kDefault;
  std::string order_child;       // for kByChild
  std::optional<Json> equal_to;  // value of the order key
  int limit_to_last = 0;         // 0 = no limit
};

class Query {
 public:
  Query() = default;
  Query(std::shared_ptr<Backend> backend, std::string path, QuerySpec qs = {});

  Query OrderByChild(const std::string& child_path) const;
  Query OrderByKey() const;
  Query EqualTo(const Json& value) const;
  Query LimitToLast(int n) const;

  // Read once. The returned handle completes after the completion has run.
  TaskHandle GetValue(ReadCompletion done = {}) const;

  ListenerHandle OnValue(ValueListener cb) const;
  ListenerHandle OnChildAdded(ChildListener cb) const;
  ListenerHandle OnChildChanged(ChildListener cb) const;
  ListenerHandle OnChildRemoved(ChildListener cb) const;
  void RemoveListener(ListenerHandle handle) const;
  void KeepSynced(bool keep) const;

  const std::string& Path() const { return path_; }
  const QuerySpec& Options() const { return spec_; }  // ordering, equal-to and limit
  bool Valid() const { return backend_ != nullptr; }

 protected:
  std::shared_ptr<Backend> backend_;
  std::string path_;  // normalised: no leading/trailing '/', "" = root
  QuerySpec spec_;
};

// How often a transaction's handler runs at most before it gives up (kTooManyRetries).
inline constexpr int kMaxTransactionRuns = 25;

class DatabaseReference : public Query {
 public:
  DatabaseReference() = default;
  DatabaseReference(std::shared_ptr<Backend> backend, std::string path);

  DatabaseReference Child(std::string_view relative_path) const;
  DatabaseReference Parent() const;  // the root's parent is the root
  DatabaseReference Root() const;
  std::string Key() const;           // "" at the root
  // A new child with a generated 20-character key, ordered by creation time.
  DatabaseReference Push() const;

  // Setting null deletes.
  TaskHandle SetValue(const Json& value, Completion done = {}) const;
  // Parses raw JSON text; malformed text fails with kInvalidArgument, nothing written.
  TaskHandle SetRawJsonValue(const std::string& raw_json, Completion done = {}) const;
  // One atomic multi-path update; keys are paths relative to this reference.
  TaskHandle UpdateChildren(const Json& path_to_value, Completion done = {}) const;
  TaskHandle RemoveValue(Completion done = {}) const;
  // The handler gets the current value (read-back form) on a worker task; when another
  // write landed meanwhile it runs again on the new value, at most kMaxTransactionRuns
  // runs, then the completion gets kTooManyRetries. Outcomes: committed (no error, committed = true, the
  // committed value); a result equal to the input writes nothing and reports the same way;
  // abort (handler returned nullopt, or threw): kAborted, committed = false, current value.
  TaskHandle RunTransaction(TransactionHandler handler, TransactionCompletion done = {}) const;
};

// The server-timestamp placeholder: replaced at commit by the server clock (ms).
Json ServerTimestamp();

// Fault injection for tests, per connection.
// While offline every operation (reads, writes, transactions) waits in order and
// listener events are held; all of it goes on when back online. Latency delays each
// operation and each event by latency_ms on the connection's clock.
struct Faults {
  bool offline = false;         // writes wait and complete in order when back online
  int64_t latency_ms = 0;       // added to every operation and event
  int fail_next = 0;            // the next N operations fail with kFault
  // Transactions first run their handler on null (as a client without a cached value
  // does); the commit then finds the stored value differs and runs it again on that.
  bool transaction_first_run_null = false;
};

// One client connection.
class Database {
 public:
  explicit Database(std::shared_ptr<Backend> backend);
  DatabaseReference Root() const;
  DatabaseReference Ref(std::string_view path) const;  // "" or "/" = root

  // Identity checked by the access-rules hook ("" = unauthenticated).
  void SetAuthUid(const std::string& uid);
  std::string AuthUid() const;

  void SetFaults(const Faults& f);
  void SetOffline(bool offline);
  Faults GetFaults() const;

  // Ends the connection: every listener is removed, queued operations are dropped and
  // completions not yet run are skipped. Later operations fail with kDisconnected.
  void Close();

  Backend& backend() { return *backend_; }
  std::shared_ptr<Backend> backend_ptr() const { return backend_; }

 private:
  std::shared_ptr<Backend> backend_;
};

// Validation helpers shared by every backend.
// A key may not be empty, contain . # $ [ ] / or control characters, nor exceed 768 bytes;
// it must be valid UTF-8.
bool IsValidKey(std::string_view key);
// The one path splitter: splits path at "/", dropping empty segments (a leading, trailing
// or doubled "/"). kValidate also checks every key and the depth (at most 32; ".info" is
// allowed as the first segment) and returns false with a message on error; kSegmentsOnly
// never fails (a reference's path before the backend checks it).
enum class PathCheck { kValidate, kSegmentsOnly };
bool SplitPath(std::string_view path, std::vector<std::string>& out, std::string* error = nullptr,
               PathCheck check = PathCheck::kValidate);

}  // namespace kv::db
