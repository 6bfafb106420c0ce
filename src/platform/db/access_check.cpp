#include "platform/db/access_check.h"

#include <exception>

#include "platform/db/tree.h"

namespace kv::db::embedded {

namespace {

// Reads the stored tree the caller keeps locked while the rules run.
std::function<Json(const std::string&)> Reader(const Json& root) {
  return [&root](const std::string& p) {
    Segs s;
    if (!SplitPath(p, s)) return Json();
    const Json* n = tree::Find(root, s);
    return n ? tree::Materialize(*n) : Json();
  };
}

}  // namespace

std::string AccessCheck::Ask(const AccessRequest& r) const {
  try {
    return rules_(r);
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
  r.read = Reader(root);
  std::string reason = Ask(r);
  if (!reason.empty()) return Error{Error::kPermissionDenied, "permission denied: read " + PathText(path) + ": " + reason};
  return {};
}

Error AccessCheck::Writes(const std::string& uid, const std::vector<Write>& writes, const Json& root) const {
  for (const auto& w : writes) {
    AccessRequest r;
    r.op = AccessRequest::Op::kWrite;
    r.uid = uid;
    r.path = tree::Join(w.segs);
    const Json* n = tree::Find(root, w.segs);
    r.before = n ? tree::Materialize(*n) : Json();
    r.after = tree::Materialize(w.value);
    r.read = Reader(root);
    std::string reason = Ask(r);
    if (!reason.empty()) {
      return Error{Error::kPermissionDenied, "permission denied: write " + PathText(r.path) + ": " + reason};
    }
  }
  return {};
}

}  // namespace kv::db::embedded
