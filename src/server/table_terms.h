#pragma once
// A table: a private room (`pvt/rooms/<rid>`) whose terms the server functions wrote
// under its `tbl` member - the stake every seat pays, the tokens a seat brings home to
// win, the game, the creator (for a room opened by code; "" for a table the server
// paired from two chat offers), the users allowed to sit and the seat count. Clients
// never write the terms; a table's seats are taken and given up through the entry
// requests (enterGm_rq_v2), which take and give back the stake.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

struct TableTerms {
  int64_t stake = 0;
  int tokens_to_win = 4;
  int game = 0;  // 0 Ludo, 1 Flappy
  std::string creator;
  std::vector<std::string> allowed;  // empty: anyone
  int seats = 2;
  std::string code;  // the room code pointing at the table, when there is one

  nlohmann::json ToJson() const;
  bool Allows(const std::string& uid) const;
};

// The terms of a room node (its tbl member); nullopt when it has none or they are malformed.
std::optional<TableTerms> TableTermsOf(const nlohmann::json& room_node);
// The user ids seated in a room node, in seat order.
std::vector<std::string> SeatedIds(const nlohmann::json& room_node);

}  // namespace kv::server
