#pragma once
// Client access rules as a table: each rule names a path pattern ({name} matches one
// key; kv::db::PathPattern), the operation, whether it also covers everything below the
// pattern, and a check that returns "" to allow or the reason to deny. Anything no rule
// covers is denied. The server functions' own admin connections bypass the rules.
//
// Install with store.SetRules(kv::server::MakeAccessRules()).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/db/embedded.h"
#include "platform/db/path_pattern.h"

namespace kv::server {

struct RuleContext {
  const kv::db::AccessRequest& req;
  const kv::db::TreeView& tree;               // the committed tree, before the write
  const std::vector<std::string>& path;       // req.path, split
  std::map<std::string, std::string> params;  // wildcard -> key
  std::vector<std::string> rest;              // segments below the pattern (subtree rules)
  nlohmann::json Read(const std::string& path) const { return tree.Read(path); }
};

struct AccessRule {
  using Check = std::function<std::string(const RuleContext&)>;
  AccessRule(std::string name, kv::db::AccessRequest::Op op, std::string pattern, bool subtree, Check check);

  std::string name;
  kv::db::AccessRequest::Op op;
  std::string pattern;
  bool subtree = false;  // also applies to every path below the pattern
  Check check;
  kv::db::PathPattern matcher;  // pattern, compiled once (an invalid pattern matches nothing)
};

// The rules table, most specific first; the first rule whose pattern matches decides.
std::vector<AccessRule> BuildAccessRuleTable();
// Evaluates one request against a table, the rules reading tree: "" allows, anything
// else is the denial. *rule_name (optional) receives the name of the deciding rule (""
// when none matched).
std::string EvaluateAccess(const std::vector<AccessRule>& table, const kv::db::AccessRequest& req,
                           const kv::db::TreeView& tree, std::string* rule_name = nullptr);
// The hook for EmbeddedStore::SetRules.
kv::db::AccessRules MakeAccessRules();

}  // namespace kv::server
