#pragma once
// Internal to the embedded store: the write triggers (EmbeddedStore::OnWrite).
//
// A commit asks Collect, before its writes are applied, for every concrete location a
// trigger's pattern matches that a write can change: a write at or below a matched
// location names that location; a write above the pattern names every match below it,
// in the tree before the commit or in the value written. After the writes are applied,
// Post hands each location whose value differs to its trigger's dispatch.
// Not thread-safe: the store's lock guards it.
#include <cstdint>
#include <vector>

#include "platform/db/embedded.h"
#include "platform/db/path_pattern.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

class TriggerSet {
 public:
  struct Rec {
    uint64_t id = 0;
    PathPattern pattern;
    Dispatch dispatch;
    std::shared_ptr<Trigger> fn;
  };
  // A location a commit may change, with its value before the commit (read-back form).
  struct Hit {
    const Rec* trigger;
    Segs segs;
    Json before;
  };

  void Add(Rec rec) { triggers_.push_back(std::move(rec)); }
  // The removed trigger (empty when there is none), for the caller to destroy unlocked.
  std::vector<Rec> Remove(uint64_t id);
  // Every trigger, for the caller to destroy unlocked.
  std::vector<Rec> TakeAll() {
    std::vector<Rec> out;
    out.swap(triggers_);
    return out;
  }

  // root: the stored tree before the commit.
  std::vector<Hit> Collect(const std::vector<Write>& writes, const Json& root) const;
  // root: the stored tree after the commit.
  static void Post(std::vector<Hit>& hits, const Json& root);

 private:
  std::vector<Rec> triggers_;
};

}  // namespace kv::db::embedded
