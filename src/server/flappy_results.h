#pragma once
// The Flappy duels' results. A Flappy table (a table whose terms say game 1) is followed
// here from its start, not by the match rooms of server/rooms.h:
//  * start: srv/flappy/<rid> {u: [uids by position], a: stake, ts: start ms, st: "a"} is
//    registered once and each seat's held stake of the table goes into play under the
//    room's key (server/room_key.h);
//  * reports: each phone writes g_p/<position> {s, f: final score, t: [tap play times in
//    ms]} and then r/<uid> = its final score. A score counts only when the replay of its
//    tap log through the duel's rules core (flappy/core) with the room's pipe seed gives
//    exactly that score; a seat without a report, or whose report the replay does not
//    reproduce, loses. The higher counted score wins; equal scores, or none counted, are
//    a draw;
//  * deciding: once every seat has reported; or on the forced-result flag f, but no
//    earlier than kForceWaitMs after the first report came in (a flag written sooner
//    waits for that time, so no seat can cut the other's play short); or, when nobody
//    reports at all, kDuelLimitMs after the start. The decision is claimed once in
//    srv/flappy/<rid> (st "d", w, sc: the replayed scores), then written to the room's w;
//  * paying: the winner gets the pot (the stakes in play) minus the processing fee, in
//    one transaction on the winner's node that settles its own stake (paid at most once
//    per room key, sv/won/<key>), then the other stakes are settled; on a draw every
//    stake goes back. Then st "p". A restart finishes every record not yet "p".
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/context.h"

namespace kv::server {

class FlappyResults : public std::enable_shared_from_this<FlappyResults> {
 public:
  explicit FlappyResults(std::shared_ptr<ServerContext> ctx);

  void Start();
  // Finishes the duels a stopped instance left and registers started tables it never saw.
  void Rescan();
  // Periodic: forced results that had to wait, and duels nobody reported in.
  void Tick();

  static constexpr int64_t kForceWaitMs = 85'000;
  static constexpr int64_t kDuelLimitMs = 600'000;

  // How one seat's report was counted.
  struct SeatScore {
    bool reported = false;
    bool counted = false;
    int score = 0;
    std::string why;  // when not counted
  };
  // The result record {s: 1, u} or {s: 0} of a room node whose seats are uids.
  static Json Decide(const std::string& rid, const Json& room_node, const std::vector<std::string>& uids,
                     std::vector<SeatScore>* scores = nullptr);

 private:
  struct Duel {
    std::vector<std::string> uids;
    int64_t started_ms = 0, first_report_ms = 0;
    bool forced = false, deciding = false, paying = false;
    Json record;  // srv/flappy/<rid> once decided
  };
  void OnStarted(const std::string& rid);
  void Register(const std::string& rid, const Json& node);
  void SealStakes(const std::string& rid, const std::vector<std::string>& uids);
  void OnReport(const std::string& rid, bool forced);
  void Check(const std::string& rid);
  void Conclude(const std::string& rid, const Json& node);
  void Pay(const std::string& rid, const Json& record);
  void SettleInTree(const std::string& rid, const std::string& key, const std::vector<std::string>& others);
  void AllDone(const std::string& rid, bool failed);
  void Finished(const std::string& rid);

  std::shared_ptr<ServerContext> ctx_;
  std::map<std::string, Duel> duels_;  // by room id, while not paid
};

}  // namespace kv::server
