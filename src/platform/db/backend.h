#pragma once
// What a client connection implements (embedded store connection, network client).
// The client API (Database, DatabaseReference, Query) forwards to it. Paths are as the
// references hold them (segments joined by "/", not yet validated): the backend
// validates, and reports bad arguments through the completion or listener.
#include <string>

#include "platform/db/database.h"

namespace kv::db {

enum class EventType { kValue, kChildAdded, kChildChanged, kChildRemoved };

class Backend {
 public:
  virtual ~Backend() = default;

  virtual TaskHandle Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) = 0;
  // value as the caller gave it (not yet in stored form).
  virtual TaskHandle Set(const std::string& path, const Json& value, Completion done) = 0;
  virtual TaskHandle Update(const std::string& path, const Json& path_to_value, Completion done) = 0;
  virtual TaskHandle Transaction(const std::string& path, TransactionHandler handler,
                                 TransactionCompletion done) = 0;
  // Reports an argument error found by the client API (e.g. malformed raw JSON)
  // through the completion, as any other failed write.
  virtual TaskHandle Fail(const Error& error, Completion done) = 0;

  // Exactly one of on_value / on_child is set, matching type.
  virtual ListenerHandle Listen(const std::string& path, const QuerySpec& qs, EventType type,
                                ValueListener on_value, ChildListener on_child) = 0;
  virtual void Unlisten(ListenerHandle handle) = 0;
  virtual void KeepSynced(const std::string& path, const QuerySpec& qs, bool keep) = 0;

  // A 20-character key ordered by creation time, unique across clients.
  virtual std::string NewPushKey() = 0;

  virtual void SetAuthUid(const std::string& uid) = 0;
  // The sign-in token a networked connection presents to the server; a backend whose
  // identity is set by SetAuthUid ignores it.
  virtual void SetAuthToken(const std::string& /*token*/) {}
  virtual std::string AuthUid() const = 0;
  virtual void SetFaults(const Faults& faults) = 0;
  virtual Faults GetFaults() const = 0;
  virtual void Close() = 0;
};

}  // namespace kv::db
