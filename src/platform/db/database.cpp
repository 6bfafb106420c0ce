/*
 * Gives the client-side half of the database API: it builds normalised paths and query options,
 * and hands reads, writes and listeners to a shared Backend. Queries and references are small
 * values holding a backend pointer, a path and a QuerySpec; deriving one copies these and leaves
 * the original as it was. Where the backend pointer is null, operations that take a callback
 * report kDisconnected inside the call itself. Snapshots need no backend, since they walk a JSON
 * value they hold. Keys are not checked when a reference is built, only split and joined.
 */
#include "platform/db/database.h"

#include <algorithm>

#include "platform/db/backend.h"
#include "platform/db/tree.h"

namespace kv::db {

namespace {

// A static object lets DataSnapshot::Value() return a reference even when there is no value to
// point at.
const Json& NullJson() {
  static const Json kNull;  // immutable
  return kNull;
}

// Strips slashes at both ends and collapses empty segments; the keys are checked later,
// by the backend.
std::string NormalisePath(std::string_view path) {
  // Most paths are normal already (references keep theirs so); leave those alone.
  bool normal = path.empty() ||
                (path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos);
  // For example "/a//b/" goes on to be split and rejoined as "a/b", while "a/b" is returned as it
  // is. A lone "/" leaves no segments and so means the root.
  if (normal) return std::string(path);
  std::vector<std::string> segs;
  SplitPath(path, segs, nullptr, PathCheck::kSegmentsOnly);
  return tree::Join(segs);
}

// Only rel is cleaned; base must be normalised already. The two empty cases avoid a stray slash:
// "" with "a" gives "a", and "a" with "/" gives "a".
std::string JoinPath(const std::string& base, std::string_view rel) {
  std::string r = NormalisePath(rel);
  if (base.empty()) return r;
  if (r.empty()) return base;
  return base + "/" + r;
}

// A default-constructed reference has no connection: report it to the caller at once.
Error NotConnected() { return Error{Error::kDisconnected, "reference has no database connection"}; }

// A child listener on a query; without a connection the listener is told so at once.
ListenerHandle ListenChildren(const std::shared_ptr<Backend>& backend, const std::string& path, const QuerySpec& qs,
                              EventType type, ChildListener cb) {
  // The callback runs before this function returns, so the caller does not have the handle yet; 0
  // stands for no listener.
  if (!backend) {
    if (cb) cb(NotConnected(), DataSnapshot(path, Json()), "");
    return 0;
  }
  // The empty braces fill the value-listener slot, as only child events are wanted here; OnValue
  // does the reverse.
  return backend->Listen(path, qs, type, {}, std::move(cb));
}

}  // namespace

// ---------------------------------------------------------------- validation

bool IsValidKey(std::string_view key) {
  // The length limit counts bytes, not characters, so a key in a multi-byte script reaches it with
  // fewer characters.
  if (key.empty() || key.size() > tree::kMaxKeyBytes || !tree::IsValidUtf8(key)) return false;
  // The bytes must be read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fail the c < 0x20 test.
  for (unsigned char c : key) {
    if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// out is cleared first and again on failure, so it never holds a partial path; path must therefore
// not view a string inside out. An empty path succeeds with no segments.
bool SplitPath(std::string_view path, std::vector<std::string>& out, std::string* error, PathCheck check) {
  out.clear();
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      std::string_view seg = path.substr(i, j - i);
      if (check == PathCheck::kSegmentsOnly) {
        out.emplace_back(seg);
        i = j + 1;
        continue;
      }
      // ".info" would fail IsValidKey because of its dot, so it is let through, but only while no
      // segment is stored: ".info/x" passes and "a/.info" fails.
      bool info = out.empty() && seg == ".info";
      if (!info && !IsValidKey(seg)) {
        if (error) *error = "invalid key \"" + std::string(seg) + "\" in path \"" + std::string(path) + "\"";
        out.clear();
        return false;
      }
      out.emplace_back(seg);
      if (out.size() > static_cast<size_t>(tree::kMaxDepth)) {
        if (error) *error = "path \"" + std::string(path) + "\" is deeper than 32 levels";
        out.clear();
        return false;
      }
    }
    i = j + 1;
  }
  return true;
}

// nlohmann::json turns a list of pairs that start with a string into an object, so this is {".sv":
// "timestamp"} and not an array.
Json ServerTimestamp() { return Json{{".sv", "timestamp"}}; }

// ---------------------------------------------------------------- DataSnapshot

DataSnapshot::DataSnapshot(std::string path, Json value, std::vector<std::string> child_order)
    : path_(std::move(path)),
      value_(value.is_null() ? nullptr : std::make_shared<const Json>(std::move(value))),
      order_(std::move(child_order)) {}

DataSnapshot::DataSnapshot(std::string path, std::shared_ptr<const Json> value, std::vector<std::string> child_order)
    : path_(std::move(path)), value_(std::move(value)), order_(std::move(child_order)) {
  // A shared JSON null is dropped so that absence has one form, a null pointer, as in the other
  // constructor.
  if (value_ && value_->is_null()) value_.reset();
}

// The reference is good only while some snapshot still shares the value, so don't keep it from a
// temporary snapshot.
const Json& DataSnapshot::Value() const { return value_ ? *value_ : NullJson(); }

std::string DataSnapshot::Key() const {
  auto pos = path_.rfind('/');
  return pos == std::string::npos ? path_ : path_.substr(pos + 1);
}

bool DataSnapshot::HasChildren() const { return ChildrenCount() > 0; }

// Null array slots are gaps, not children: [null, "x", null] counts 1. Scalars and absent values
// count 0.
size_t DataSnapshot::ChildrenCount() const {
  const Json& v = Value();
  if (v.is_object()) return v.size();
  if (v.is_array()) {
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](const Json& e) { return !e.is_null(); }));
  }
  return 0;
}

std::vector<DataSnapshot> DataSnapshot::Children() const {
  std::vector<DataSnapshot> out;
  const Json& v = Value();
  std::vector<std::string> keys;
  // An explicit query order wins over the value's own order; arrays otherwise go by index, with
  // the index as key.
  if (!order_.empty()) {
    keys = order_;
  } else if (v.is_object()) {
    keys = tree::SortedKeys(v);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_null()) keys.push_back(std::to_string(i));
    }
  }
  out.reserve(keys.size());
  for (const auto& k : keys) {
    DataSnapshot c = Child(k);
    // An ordered key that has no value is left out, so the result can be shorter than order_.
    if (c.Exists()) out.push_back(std::move(c));
  }
  return out;
}

// Walks the value one segment at a time and stops at the first miss. In {"a": [null, {"b": 5}]},
// "a/1/b" finds a, takes "1" as an array index, then reads 5. An empty path yields the whole
// value, without the query order.
DataSnapshot DataSnapshot::Child(std::string_view relative_path) const {
  std::vector<std::string> segs;
  SplitPath(relative_path, segs, nullptr, PathCheck::kSegmentsOnly);
  std::string child_path = JoinPath(path_, tree::Join(segs));
  const Json* cur = &Value();
  for (size_t k = 0; k < segs.size() && cur; ++k) {
    const std::string& seg = segs[k];
    if (cur->is_object()) {
      auto it = cur->find(seg);
      cur = it == cur->end() ? nullptr : &*it;
    } else if (cur->is_array()) {
      int32_t idx = 0;
      // The range check must come first, because operator[] on a const JSON array is undefined
      // past the end.
      if (tree::ParseInt32Key(seg, idx) && idx >= 0 && static_cast<size_t>(idx) < cur->size()) {
        cur = &(*cur)[static_cast<size_t>(idx)];
      } else {
        cur = nullptr;
      }
    } else {
      cur = nullptr;
    }
  }
  if (!cur || cur->is_null()) return DataSnapshot(child_path, Json());
  // The subtree is copied, so the child outlives its parent; on large values, repeated calls cost
  // a copy each.
  return DataSnapshot(child_path, *cur);
}

// ---------------------------------------------------------------- Query

Query::Query(std::shared_ptr<Backend> backend, std::string path, QuerySpec qs)
    : backend_(std::move(backend)), path_(NormalisePath(path)), spec_(std::move(qs)) {}

Query Query::OrderByChild(const std::string& child_path) const {
  QuerySpec s = spec_;
  s.order = QuerySpec::Order::kByChild;
  s.order_child = NormalisePath(child_path);
  return Query(backend_, path_, s);
}

Query Query::OrderByKey() const {
  QuerySpec s = spec_;
  s.order = QuerySpec::Order::kByKey;
  // Clears the child path that an earlier OrderByChild may have left in the copied options.
  s.order_child.clear();
  return Query(backend_, path_, s);
}

Query Query::EqualTo(const Json& value) const {
  QuerySpec s = spec_;
  // Passing null still sets the filter, to a JSON null; that differs from an unset equal_to.
  s.equal_to = value;
  return Query(backend_, path_, s);
}

Query Query::LimitToLast(int n) const {
  QuerySpec s = spec_;
  s.limit_to_last = n;
  return Query(backend_, path_, s);
}

TaskHandle Query::GetValue(ReadCompletion done) const {
  if (!backend_) {
    if (done) done(NotConnected(), DataSnapshot(path_, Json()));
    return TaskHandle::Completed();
  }
  return backend_->Get(path_, spec_, std::move(done));
}

ListenerHandle Query::OnValue(ValueListener cb) const {
  if (!backend_) {
    if (cb) cb(NotConnected(), DataSnapshot(path_, Json()));
    return 0;
  }
  return backend_->Listen(path_, spec_, EventType::kValue, std::move(cb), {});
}
ListenerHandle Query::OnChildAdded(ChildListener cb) const {
  return ListenChildren(backend_, path_, spec_, EventType::kChildAdded, std::move(cb));
}
ListenerHandle Query::OnChildChanged(ChildListener cb) const {
  return ListenChildren(backend_, path_, spec_, EventType::kChildChanged, std::move(cb));
}
ListenerHandle Query::OnChildRemoved(ChildListener cb) const {
  return ListenChildren(backend_, path_, spec_, EventType::kChildRemoved, std::move(cb));
}
void Query::RemoveListener(ListenerHandle handle) const {
  // Only the handle is passed on, so a listener can be removed through another query on the same
  // backend.
  if (backend_) backend_->Unlisten(handle);
}
void Query::KeepSynced(bool keep) const {
  if (backend_) backend_->KeepSynced(path_, spec_, keep);
}

// ---------------------------------------------------------------- DatabaseReference

DatabaseReference::DatabaseReference(std::shared_ptr<Backend> backend, std::string path)
    : Query(std::move(backend), std::move(path)) {}

// The result starts with default query options. At "rooms", Child("/7/") gives "rooms/7".
DatabaseReference DatabaseReference::Child(std::string_view relative_path) const {
  return DatabaseReference(backend_, JoinPath(path_, relative_path));
}

DatabaseReference DatabaseReference::Parent() const {
  auto pos = path_.rfind('/');
  // "a/b/c" gives "a/b"; a path without a slash, the root included, gives the root.
  return DatabaseReference(backend_, pos == std::string::npos ? std::string() : path_.substr(0, pos));
}

DatabaseReference DatabaseReference::Root() const { return DatabaseReference(backend_, ""); }

std::string DatabaseReference::Key() const {
  auto pos = path_.rfind('/');
  return pos == std::string::npos ? path_ : path_.substr(pos + 1);
}

DatabaseReference DatabaseReference::Push() const {
  // Returning the unconnected reference itself leaves the error to the write that follows, which
  // reports it through its completion.
  if (!backend_) return *this;
  return Child(backend_->NewPushKey());
}

namespace {
TaskHandle NotConnectedWrite(const Completion& done) {
  if (done) done(NotConnected());
  return TaskHandle::Completed();
}
}  // namespace

TaskHandle DatabaseReference::SetValue(const Json& value, Completion done) const {
  if (!backend_) return NotConnectedWrite(done);
  return backend_->Set(path_, value, std::move(done));
}

TaskHandle DatabaseReference::SetRawJsonValue(const std::string& raw_json, Completion done) const {
  if (!backend_) return NotConnectedWrite(done);
  // With exceptions off, malformed text comes back as a discarded value. The text "null" parses
  // well and deletes, just as SetValue does with null.
  Json parsed = Json::parse(raw_json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // The error goes through the backend instead of calling done here, so the completion is left
    // to the backend as for other writes.
    return backend_->Fail(Error{Error::kInvalidArgument, "malformed JSON for " + (path_.empty() ? "/" : path_)},
                          std::move(done));
  }
  return backend_->Set(path_, parsed, std::move(done));
}

TaskHandle DatabaseReference::UpdateChildren(const Json& path_to_value, Completion done) const {
  if (!backend_) return NotConnectedWrite(done);
  return backend_->Update(path_, path_to_value, std::move(done));
}

TaskHandle DatabaseReference::RemoveValue(Completion done) const {
  if (!backend_) return NotConnectedWrite(done);
  return backend_->Set(path_, Json(), std::move(done));
}

TaskHandle DatabaseReference::RunTransaction(TransactionHandler handler, TransactionCompletion done) const {
  if (!backend_) {
    if (done) done(NotConnected(), false, DataSnapshot(path_, Json()));
    return TaskHandle::Completed();
  }
  return backend_->Transaction(path_, std::move(handler), std::move(done));
}

// ---------------------------------------------------------------- Database

Database::Database(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
DatabaseReference Database::Root() const { return DatabaseReference(backend_, ""); }
DatabaseReference Database::Ref(std::string_view path) const { return DatabaseReference(backend_, std::string(path)); }
void Database::SetAuthUid(const std::string& uid) {
  if (backend_) backend_->SetAuthUid(uid);
}
std::string Database::AuthUid() const { return backend_ ? backend_->AuthUid() : std::string(); }
void Database::SetFaults(const Faults& f) {
  if (backend_) backend_->SetFaults(f);
}
void Database::SetOffline(bool offline) {
  if (!backend_) return;
  // SetFaults takes a complete Faults, so the current one is read first; otherwise going offline
  // would reset settings such as latency_ms to their defaults.
  Faults f = backend_->GetFaults();
  f.offline = offline;
  backend_->SetFaults(f);
}
Faults Database::GetFaults() const { return backend_ ? backend_->GetFaults() : Faults{}; }
void Database::Close() {
  // The pointer is kept after closing, so existing references still reach the backend, which
  // refuses their operations itself.
  if (backend_) backend_->Close();
}

}  // namespace kv::db
