#pragma once
// A document held in the store's stored form, and the access rules' view of it: for
// testing rules against a tree without a store.
//
//   kv::testing::StoredTree tree(Json::parse(R"({"rooms": {"r1": {"n": 1}}})"));
//   EvaluateAccess(table, request, tree.View());
#include "platform/db/database.h"
#include "platform/db/embedded.h"

namespace kv::testing {

class StoredTree {
 public:
  // Fails the running test when doc has no stored form (an invalid key, for example).
  explicit StoredTree(const db::Json& doc);
  db::TreeView View() const { return db::TreeView(stored_); }
  db::Json Read(const std::string& path) const { return View().Read(path); }

 private:
  db::Json stored_;
};

}  // namespace kv::testing
