/*
 * Normalizes a JSON document into the stored form; a failure is recorded on the test and leaves an
 * empty object, so View still has a tree.
 */
#include "support/db_stored_tree.h"

#include <gtest/gtest.h>

#include "platform/db/tree.h"

namespace kv::testing {

StoredTree::StoredTree(const db::Json& doc) {
  bool placeholders = false;
  std::string error;
  if (!db::tree::Normalize(doc, 0, stored_, placeholders, &error)) {
    ADD_FAILURE() << "no stored form: " << error;
    stored_ = db::Json::object();
  }
}

}  // namespace kv::testing
