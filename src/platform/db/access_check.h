#pragma once
// Internal to the embedded store: asks the access-rules hook (EmbeddedStore::SetRules)
// about the reads and writes of a connection that is not an admin connection. Called
// with the store's lock held and the stored tree as it is before the commit; the hook
// reads that tree, never the store. A hook that throws denies.
#include <string>
#include <vector>

#include "platform/db/embedded.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

class AccessCheck {
 public:
  // Returns the hook replaced, for the caller to destroy unlocked.
  AccessRules Set(AccessRules rules) {
    std::swap(rules_, rules);
    return rules;
  }
  bool Active() const { return static_cast<bool>(rules_); }

  // query: the query of the read or listener (nullptr: a plain read).
  Error Read(const std::string& uid, const std::string& path, const QuerySpec* query, const Json& root) const;
  // Each written location separately; the first refusal refuses them all.
  Error Writes(const std::string& uid, const std::vector<Write>& writes, const Json& root) const;

 private:
  std::string Ask(const AccessRequest& r, const Json& root) const;
  AccessRules rules_;
};

}  // namespace kv::db::embedded
