#pragma once
// Internal to the embedded store: the locations one commit writes, and the listener
// events a commit hands to a connection as one batch.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/database.h"

namespace kv::db::embedded {

using Segs = std::vector<std::string>;

// a is a prefix of b (or equal).
inline bool IsPrefix(const Segs& a, const Segs& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A path for messages: "/" for the root.
inline std::string PathText(const std::string& p) { return p.empty() ? "/" : p; }

// One location written by a commit.
struct Write {
  Segs segs;
  Json value;  // stored form, placeholders resolved at commit; moved into the tree
  bool has_server_values = false;
  bool changed = false;
  Json old;    // the stored value it replaced (null: absent), for listeners below it
};

// Listener events of one commit for one connection, run in order on its main thread.
using Batch = std::vector<Task>;
using BatchPtr = std::shared_ptr<Batch>;

}  // namespace kv::db::embedded
