#pragma once
// Internal to the embedded store: listeners and what each one sees.
//
// A plain listener (a value listener without ordering, equal-to or limit) sees the
// value at its location. Any other listener keeps a view: the children of its location
// the query selects, in query order; a limit keeps the last `limit` of them (the
// window). After a commit the store hands each affected listener the commit's writes;
// the listener updates its view and adds its events (in read-back form) to the batch.
//
// These functions read the stored tree: the caller holds the store's lock.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/backend.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

class Conn;

bool QueryIsPlain(const QuerySpec& qs);
// Validates a query; fills the split order-child path.
bool CheckQuery(const QuerySpec& qs, Segs& order_child, std::string* error);

struct OrderKey {
  Json sort;
  std::string key;
};
struct OrderLess {
  bool by_value = false;
  bool operator()(const OrderKey& a, const OrderKey& b) const;
};

struct ViewEntry {
  Json sort;
  std::shared_ptr<const Json> value;  // read-back form of the child
};

// The children of one location that a query selects, in query order.
struct View {
  explicit View(bool by_value) : order(OrderLess{by_value}) {}
  std::map<std::string, ViewEntry> entries;
  std::set<OrderKey, OrderLess> order;
};

struct Listener {
  uint64_t id = 0;
  Conn* conn = nullptr;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::string path;
  Segs segs;
  QuerySpec qs;
  Segs order_child;
  bool plain = true;
  EventType type = EventType::kValue;
  std::shared_ptr<ValueListener> on_value;
  std::shared_ptr<ChildListener> on_child;
  std::unique_ptr<View> view;  // other listeners
};

// Read-back values built during one commit, keyed by path text. A location below one
// already built shares it (an aliasing pointer into the immutable value). Values kept
// long (query views) pass share_ancestors = false and use a cache of their own, so they
// never pin a large value built for a listener higher up.
class ValueCache {
 public:
  explicit ValueCache(const Json& root) : root_(root) {}
  std::shared_ptr<const Json> At(const Segs& segs, const std::string& key, bool share_ancestors = true);

 private:
  const Json& root_;
  std::unordered_map<std::string, std::shared_ptr<const Json>> cache_;
};

// The selected children of the location segs, in query order.
void BuildView(const Json& root, const Segs& segs, const QuerySpec& qs, const Segs& order_child, View& v);
// The selected children a limit keeps (the last `limit` in query order), in order.
std::vector<const OrderKey*> Window(const View& v, int limit);
// What the view's window holds, as one snapshot in query order.
DataSnapshot ViewSnapshot(const Json& root, const std::string& path, const Segs& segs, const QuerySpec& qs,
                          const View& v);

// After a commit: queue the listener's events for writes into batch.
void UpdatePlain(const Json& root, Listener& l, const std::vector<Write>& writes, ValueCache& cache, Batch& batch);
void UpdateView(const Json& root, Listener& l, const std::vector<Write>& writes, ValueCache& cache, Batch& batch);

// Event tasks; a task of a listener removed meanwhile does nothing.
Task ValueTask(const Listener& l, DataSnapshot snap);
Task ChildTask(const Listener& l, const std::string& key, std::shared_ptr<const Json> value, std::string prev);

}  // namespace kv::db::embedded
