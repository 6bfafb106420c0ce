/*
 * Keeps listeners' results current as writes reach the stored tree, and turns each difference into
 * a task that calls the listener back. BuildView fills a view from the tree; UpdateView then
 * re-examines the children the writes may have touched, while UpdatePlain needs no view and asks
 * whether the value at the listener's location differs. Both take root as the tree after the
 * writes and find the earlier values in the Write records or the view. Tasks are appended to a
 * batch, and materialised values are shared through a ValueCache.
 */
#include "platform/db/query_view.h"

#include <algorithm>
#include <utility>

#include "platform/db/info.h"
#include "platform/db/tree.h"

namespace kv::db::embedded {

namespace {

// Steps into a materialised value, where a child can also be an array element: key "2" finds the
// last element of a three-element array.
const Json* ChildOf(const Json& v, const std::string& key) {
  if (v.is_object()) {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  if (v.is_array()) {
    int32_t i = 0;
    if (tree::ParseInt32Key(key, i) && i >= 0 && static_cast<size_t>(i) < v.size()) return &v[static_cast<size_t>(i)];
  }
  return nullptr;
}

// The stored child of the view location and whether the query selects it.
bool Select(const QuerySpec& s, const Segs& order_child, const Json* parent, const std::string& key, Json& sort) {
  if (!parent || !parent->is_object()) return false;
  auto it = parent->find(key);
  if (it == parent->end()) return false;
  sort = Json();
  if (s.order == QuerySpec::Order::kByChild) {
    const Json* v = tree::Find(*it, order_child);
    if (v) sort = v->is_object() ? Json::object() : *v;  // objects all sort alike
    if (s.equal_to) {
      if (sort.is_object() || tree::CompareValues(sort, *s.equal_to) != 0) return false;
    }
  } else if (s.equal_to) {
    // Without a child to order by, equal-to is compared with the key: the number 5 becomes the
    // text "5" and selects key "5".
    std::string want = s.equal_to->is_string() ? s.equal_to->get<std::string>() : s.equal_to->dump();
    if (key != want) return false;
  }
  return true;
}

// The key must already be in v.order under this same sort value; the first child, or one not
// found, gives "".
std::string PrevKey(const View& v, const Json& sort, const std::string& key) {
  auto it = v.order.find(OrderKey{sort, key});
  if (it == v.order.end() || it == v.order.begin()) return "";
  return std::prev(it)->key;
}

}  // namespace

bool QueryIsPlain(const QuerySpec& s) {
  return s.order == QuerySpec::Order::kDefault && !s.equal_to && s.limit_to_last <= 0;
}

// On success order_child holds the split child path, or is empty for the other orders. error must
// not be null, and the fallback message is used only while it is still empty.
bool CheckQuery(const QuerySpec& s, Segs& order_child, std::string* error) {
  if (s.limit_to_last < 0) {
    *error = "limit must not be negative";
    return false;
  }
  if (s.equal_to && (s.equal_to->is_object() || s.equal_to->is_array())) {
    *error = "equal-to takes a plain value";
    return false;
  }
  order_child.clear();
  if (s.order == QuerySpec::Order::kByChild) {
    if (!SplitPath(s.order_child, order_child, error) || order_child.empty() || IsInfo(order_child)) {
      if (error->empty()) *error = "order-by-child needs a child path";
      return false;
    }
  }
  return true;
}

bool OrderLess::operator()(const OrderKey& a, const OrderKey& b) const {
  if (by_value) {
    int c = tree::CompareValues(a.sort, b.sort);
    if (c != 0) return c < 0;
  }
  // Equal sort values fall back to the key, so children with the same value each keep a place in
  // the order.
  return tree::CompareKeys(a.key, b.key) < 0;
}

// key must be the path text of segs, because ancestors are looked up by text. They are tried from
// the root down: for a/b/c with "a" cached, "" misses, "a" hits, and b and c are followed inside
// its value. An entry is not refreshed once made, so a cache must not outlast a change of the
// tree.
std::shared_ptr<const Json> ValueCache::At(const Segs& segs, const std::string& key, bool share_ancestors) {
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (share_ancestors && !cache_.empty()) {
    std::string prefix;  // path text of segs[0..k)
    for (size_t k = 0; k < segs.size(); ++k) {
      auto anc = cache_.find(prefix);
      if (anc != cache_.end()) {
        const Json* cur = anc->second.get();
        for (size_t i = k; i < segs.size() && cur; ++i) cur = ChildOf(*cur, segs[i]);
        // The aliasing shared_ptr points into the ancestor's value and keeps the whole of it
        // alive, so nothing is copied.
        std::shared_ptr<const Json> v =
            cur ? std::shared_ptr<const Json>(anc->second, cur) : std::make_shared<const Json>();
        cache_.emplace(key, v);
        return v;
      }
      if (k > 0) prefix += '/';
      prefix += segs[k];
    }
  }
  const Json* n = tree::Find(root_, segs);
  auto v = std::make_shared<const Json>(n ? tree::Materialize(*n) : Json());
  cache_.emplace(key, v);
  return v;
}

void BuildView(const Json& root, const Segs& segs, const QuerySpec& qs, const Segs& order_child, View& v) {
  const Json* parent = tree::Find(root, segs);
  if (!parent || !parent->is_object()) return;
  for (auto it = parent->begin(); it != parent->end(); ++it) {
    Json sort;
    if (!Select(qs, order_child, parent, it.key(), sort)) continue;
    // The stored children come in string order, which is query order for most lists.
    v.order.emplace_hint(v.order.end(), OrderKey{sort, it.key()});
    // Has to follow the insertion into order, which copies sort; this one moves it away.
    v.entries.emplace_hint(v.entries.end(), it.key(),
                           ViewEntry{std::move(sort), std::make_shared<const Json>(tree::Materialize(it.value()))});
  }
}

// The pointers lead into v.order and dangle once their element is erased. With a limit of 2, a, b,
// c is read from the end as c, b and reversed to b, c; a limit of 0 or less keeps everything.
std::vector<const OrderKey*> Window(const View& v, int limit) {
  std::vector<const OrderKey*> out;
  size_t n = v.order.size();
  size_t keep = (limit > 0 && n > static_cast<size_t>(limit)) ? static_cast<size_t>(limit) : n;
  out.reserve(keep);
  auto it = v.order.rbegin();
  for (size_t i = 0; i < keep; ++i, ++it) out.push_back(&*it);
  std::reverse(out.begin(), out.end());
  return out;
}

DataSnapshot ViewSnapshot(const Json& root, const std::string& path, const Segs& segs, const QuerySpec& qs,
                          const View& v) {
  auto window = Window(v, qs.limit_to_last);
  if (window.empty()) return DataSnapshot(path, Json());
  const Json* parent = tree::Find(root, segs);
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
  return DataSnapshot(path, tree::Materialize(stored), std::move(order));
}

void UpdatePlain(const Json& root, Listener& l, const std::vector<Write>& writes, ValueCache& cache, Batch& batch) {
  bool changed = false;
  for (const auto& w : writes) {
    if (!w.changed) continue;
    if (IsPrefix(l.segs, w.segs)) {
      changed = true;  // at or below the listener: its value is different
    } else if (IsPrefix(w.segs, l.segs)) {
      // Above the listener: compare the stored values at its location.
      const Json* before = tree::Find(w.old, l.segs, w.segs.size());
      const Json* after = tree::Find(root, l.segs);
      // For a listener at a/b, replacing {"b": 1} at a with {"b": 1, "c": 2} leaves b equal and
      // reports nothing.
      changed = before ? (!after || !(*before == *after)) : (after != nullptr);
    }
    if (changed) break;
  }
  if (!changed) return;
  batch.push_back(ValueTask(l, DataSnapshot(l.path, cache.At(l.segs, l.path))));
}

void UpdateView(const Json& root, Listener& l, const std::vector<Write>& writes, ValueCache& cache, Batch& batch) {
  View& v = *l.view;
  const Json* parent = tree::Find(root, l.segs);
  // The children to look at again. For a listener at a, a write at a/b/c names just b; a write at
  // or above a can touch any child, so the keys of the old view and of the new tree are both
  // taken, to catch removals and additions.
  std::set<std::string, tree::KeyLess> keys;
  bool whole = false;
  for (const auto& w : writes) {
    if (!w.changed) continue;
    if (w.segs.size() <= l.segs.size()) {
      if (IsPrefix(w.segs, l.segs)) whole = true;
    } else if (IsPrefix(l.segs, w.segs)) {
      keys.insert(w.segs[l.segs.size()]);
    }
  }
  if (whole) {
    for (const auto& [k, e] : v.entries) keys.insert(k);
    if (parent && parent->is_object()) {
      for (auto it = parent->begin(); it != parent->end(); ++it) keys.insert(it.key());
    }
  }
  if (keys.empty()) return;

  const int limit = l.qs.limit_to_last;
  const bool windowed = limit > 0;
  std::vector<std::pair<std::string, std::shared_ptr<const Json>>> old_window;
  if (windowed) {
    // Copied out before the view changes, since Window's pointers would not survive the erasures
    // below.
    for (auto* ok : Window(v, limit)) old_window.emplace_back(ok->key, v.entries.at(ok->key).value);
  }

  bool any_change = false;
  Segs child_segs = l.segs;
  child_segs.push_back("");
  for (const auto& key : keys) {
    Json sort;
    bool selected = Select(l.qs, l.order_child, parent, key, sort);
    auto it = v.entries.find(key);
    std::shared_ptr<const Json> value;
    if (selected) {
      child_segs.back() = key;
      std::string cpath = l.path.empty() ? key : l.path + "/" + key;
      // A pointer borrowed from a cached ancestor would keep that whole ancestor alive for as long
      // as the view holds this entry.
      value = cache.At(child_segs, cpath, /*share_ancestors=*/false);
    }
    if (it == v.entries.end()) {
      if (!selected) continue;
      v.order.insert(OrderKey{sort, key});
      v.entries.emplace(key, ViewEntry{sort, value});
      any_change = true;
      if (!windowed && l.type == EventType::kChildAdded) {
        batch.push_back(ChildTask(l, key, value, PrevKey(v, sort, key)));
      }
      continue;
    }
    if (!selected) {
      auto old = it->second;
      v.order.erase(OrderKey{old.sort, key});
      v.entries.erase(it);
      any_change = true;
      if (!windowed && l.type == EventType::kChildRemoved) batch.push_back(ChildTask(l, key, old.value, ""));
      continue;
    }
    if (*it->second.value == *value) continue;
    if (!(it->second.sort == sort)) {
      // The old place is found by the old sort value, so this has to happen before the entry is
      // overwritten.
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

  if (windowed) {
    // With a limit, events come from comparing the windows, not the views. A limit of 2 over a, b,
    // c shows b, c; adding d shows c, d, so b is reported removed and then d added after c, though
    // b is still stored.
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
      // A child in both windows is reported only for a different value, not for a new position.
      // Comparing pointers first spares the deep comparison for untouched children.
      auto b = before.find(k);
      if (b == before.end()) {
        window_changed = true;
        if (l.type == EventType::kChildAdded) batch.push_back(ChildTask(l, k, val, prev));
      } else if (b->second != val && !(*b->second == *val)) {
        window_changed = true;
        if (l.type == EventType::kChildChanged) batch.push_back(ChildTask(l, k, val, prev));
      }
    }
    if (!window_changed) return;
  }
  if (l.type == EventType::kValue) batch.push_back(ValueTask(l, ViewSnapshot(root, l.path, l.segs, l.qs, v)));
}

Task ValueTask(const Listener& l, DataSnapshot snap) {
  // The flag is read when the task runs, so a listener deactivated after queuing is not called.
  return [active = l.active, cb = l.on_value, snap = std::move(snap)] {
    if (active->load()) (*cb)(Error{}, snap);
  };
}

Task ChildTask(const Listener& l, const std::string& key, std::shared_ptr<const Json> value, std::string prev) {
  std::string cpath = l.path.empty() ? key : l.path + "/" + key;
  return [active = l.active, cb = l.on_child, snap = DataSnapshot(cpath, std::move(value)), prev = std::move(prev)] {
    if (active->load()) (*cb)(Error{}, snap, prev);
  };
}

}  // namespace kv::db::embedded
