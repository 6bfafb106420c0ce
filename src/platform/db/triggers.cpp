/*
 * Finds, for each trigger, the locations whose value a commit may change and, once the writes are
 * in, queues a call for those that did. Collect gathers locations through Match and Expand and
 * keeps their old values; Post reads the same locations again and compares. The trigger set must
 * not change between the two, since a Hit points straight into the stored vector.
 */
#include "platform/db/triggers.h"

#include <set>

#include "platform/db/tree.h"

namespace kv::db::embedded {

namespace {

// Every location below cur (a location within node) the pattern matches.
void Expand(const PathPattern& p, const Json& node, Segs& cur, std::set<Segs>& found) {
  if (cur.size() == p.Depth()) {
    found.insert(cur);
    return;
  }
  if (!node.is_object()) return;
  size_t i = cur.size();
  if (!p.IsCapture(i)) {
    auto it = node.find(p.Segment(i));
    if (it == node.end()) return;
    cur.push_back(p.Segment(i));
    Expand(p, *it, cur, found);
    // The whole recursion shares cur, so it must leave as it came in, or sibling branches would
    // build wrong paths.
    cur.pop_back();
  } else {
    for (auto it = node.begin(); it != node.end(); ++it) {
      cur.push_back(it.key());
      Expand(p, it.value(), cur, found);
      cur.pop_back();
    }
  }
}

void Match(const PathPattern& p, const Write& w, const Json& root, std::set<Segs>& found) {
  if (!p.Agrees(w.segs)) return;
  if (w.segs.size() >= p.Depth()) {
    // With a pattern of depth 2, a write at a/b/c yields a/b.
    found.insert(Segs(w.segs.begin(), w.segs.begin() + static_cast<long>(p.Depth())));
    return;
  }
  // The write is above the pattern: every match below it, before or after.
  Segs cur = w.segs;
  // A child the write drops exists only in the old tree, a new one only in the written value.
  const Json* old_node = tree::Find(root, w.segs);
  if (old_node) Expand(p, *old_node, cur, found);
  Expand(p, w.value, cur, found);
}

}  // namespace

std::vector<TriggerSet::Rec> TriggerSet::Remove(uint64_t id) {
  std::vector<Rec> gone;
  for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
    if (it->id == id) {
      gone.push_back(std::move(*it));
      triggers_.erase(it);
      break;
    }
  }
  return gone;
}

std::vector<TriggerSet::Hit> TriggerSet::Collect(const std::vector<Write>& writes, const Json& root) const {
  std::vector<Hit> hits;
  for (const auto& t : triggers_) {
    // The set merges repeats: several writes under one location give one hit per trigger.
    std::set<Segs> found;
    for (const auto& w : writes) Match(t.pattern, w, root, found);
    for (const auto& s : found) {
      const Json* n = tree::Find(root, s);
      hits.push_back(Hit{&t, s, n ? tree::Materialize(*n) : Json()});
    }
  }
  return hits;
}

void TriggerSet::Post(std::vector<Hit>& hits, const Json& root) {
  for (auto& h : hits) {
    const Json* n = tree::Find(root, h.segs);
    Json after = n ? tree::Materialize(*n) : Json();
    if (after == h.before) continue;
    Change change;
    change.path = tree::Join(h.segs);
    h.trigger->pattern.Matches(h.segs, &change.params);
    change.before = std::move(h.before);
    change.after = std::move(after);
    // The task shares ownership of the callback, so removing the trigger before it runs does not
    // destroy it.
    auto fn = h.trigger->fn;
    h.trigger->dispatch.post_main([fn, c = std::move(change)] { (*fn)(c); });
  }
}

}  // namespace kv::db::embedded
