/*
 * Turns a read or a list of writes into AccessRequests, puts them to the rules hook and maps its
 * answer to an Error: an empty reason allows, other text denies and ends up in the message. The
 * hook sees the stored tree through TreeView, which gives null for a malformed or missing path.
 */
#include "platform/db/access_check.h"

#include <exception>

#include "platform/db/tree.h"

namespace kv::db {

Json TreeView::Read(std::string_view path) const {
  std::vector<std::string> segs;
  if (!SplitPath(path, segs)) return Json();
  const Json* n = tree::Find(*root_, segs);
  return n ? tree::Materialize(*n) : Json();
}

namespace embedded {

std::string AccessCheck::Ask(const AccessRequest& r, const Json& root) const {
  try {
    return rules_(r, TreeView(root));
  } catch (const std::exception& e) {
    return std::string("rules failed: ") + e.what();
  }
}

Error AccessCheck::Read(const std::string& uid, const std::string& path, const QuerySpec* query,
                        const Json& root) const {
  AccessRequest r;
  r.op = AccessRequest::Op::kRead;
  r.uid = uid;
  r.path = path;
  if (query) r.query = *query;
  std::string reason = Ask(r, root);
  if (!reason.empty()) return Error{Error::kPermissionDenied, "permission denied: read " + PathText(path) + ": " + reason};
  return {};
}

Error AccessCheck::Writes(const std::string& uid, const std::vector<Write>& writes, const Json& root) const {
  // root stays unchanged throughout the loop, so the hook judges each write against the state
  // before the batch: the second write's request does not show the first one's value.
  for (const auto& w : writes) {
    AccessRequest r;
    r.op = AccessRequest::Op::kWrite;
    r.uid = uid;
    r.path = tree::Join(w.segs);
    const Json* n = tree::Find(root, w.segs);
    r.before = n ? tree::Materialize(*n) : Json();
    r.after = tree::Materialize(w.value);
    std::string reason = Ask(r, root);
    if (!reason.empty()) {
      return Error{Error::kPermissionDenied, "permission denied: write " + PathText(r.path) + ": " + reason};
    }
  }
  return {};
}

}  // namespace embedded

}  // namespace kv::db
