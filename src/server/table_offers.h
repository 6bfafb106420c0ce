#pragma once
// Table offers in the lobby chat rooms (chat/<gameId>_<parentId>/m): two offers of a room
// with the same stake and tokens-to-win, by two different users who can each still pay
// the stake, are paired into a new two-seat table (server/table_terms.h) and an admin
// message naming both players and the table is posted to the room.
//
// Pairing is claimed before anything is built: one transaction on srv/pair/<chat room>
// sets both offers' claims {r: table id, k: admin message key, m: the message} only when
// neither offer is claimed, so an offer is paired at most once, whichever instance or
// pass gets there first. The table and the message are then written if absent, and the
// claim marked d: true; a restart finishes every claim not yet marked. Offers are taken
// oldest first. Unpaired offers older than the offer expiry are removed.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/context.h"

namespace kv::server {

class TableOffers : public std::enable_shared_from_this<TableOffers> {
 public:
  explicit TableOffers(std::shared_ptr<ServerContext> ctx);

  void Start();
  // Finishes the claims a stopped instance left and pairs what is waiting.
  void Rescan();
  // Periodic: stale offers removed.
  void Tick();

  // Offers older than this are neither paired nor kept.
  static constexpr int64_t kOfferExpiryMs = 60'000;

 private:
  void Pass(const std::string& room);
  void Finish(const std::string& room, const std::string& offer_key, const Json& claim);
  void RemoveStale();

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> passing_, again_;
  int64_t next_sweep_ms_ = 0;
};

}  // namespace kv::server
