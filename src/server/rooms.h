#pragma once
// Match rooms as the server functions follow them, public (`cash_pb/<pool>/<fee>/room/
// <id>`) and private (`pvt/rooms/<id>`). A room is its full path: the same id under
// another node is another room, and nothing written there reaches this one. Its server
// records are named by the room's key (server/room_key.h).
//  * start: when `game_started` turns true the room is registered under srv/rooms/<key>,
//    the first dice chunks are written and each seat's stake is sealed (held -> in play);
//  * dice: chunks written ahead of the seats' recorded rolls (server/dice.h);
//  * archive: every roll (`all/<n>`) and move (`mvt`) seen is kept first-seen-wins under
//    srv/arch/<key>, so a seat rewriting its history changes nothing;
//  * forfeits: a seat's roll or move record that breaks the replay (a face not issued, a
//    token that may not move) can only be that seat's own: the seat is listed in `s_lv`
//    at once and the match goes on for the others; its stake goes with the pot;
//  * departures: `lv` lists the colour in `s_lv`; an `lps` report arms a check at the
//    last record's time + turn limit + grace, which lists the seat still in turn (by the
//    replay) when it has written nothing since; all seats gone, presence never complete
//    within the limit, or a match idle past its limit -> `e` = 1 and the stakes back;
//  * win claims (`w_rq`): the claim names a room id only; the room is the one the
//    claimant's stake of that id is in play in. Verified by replaying the archive
//    against the dice issued with the Ludo rules core (or the last seat standing); the
//    pot (stakes in play) minus the processing fee is paid once, to the winner only;
//  * periodic: stakes whose room never started are given back after a limit; old rooms
//    and wait-list entries are removed, except the entry (and its room) of the group a
//    pool's counter is in, which that group's later players still read.
//
// One file per job: rooms.cpp (triggers, the room registry, the periodic clock),
// rooms_start.cpp, rooms_load.cpp, rooms_dice.cpp, rooms_departures.cpp,
// rooms_payout.cpp, rooms_score.cpp, rooms_cleanup.cpp, rooms_rescan.cpp; rooms_internal.h holds what
// they share. Everything runs on the server's main thread.
//
// Server records (never readable or writable by clients):
//   srv/rooms/<key>     {p: room path, f: stake (0 private), n: seats, u: [uids by seat],
//                        ts: start ms, ps: presence-complete ms, tl: turn limit s,
//                        wp: presence awaited (bool), st: "a" active | "w" won | "c" called off,
//                        end: ms, why: text, pay: {u, k, tid},
//                        ds: dice seed, rv: 1 once it is shown (dk), cm: 1 once the paid
//                        match is counted for every seat's spin score}
//   srv/arch/<key>/<seat code>/r/<n> = face, .../m/<n> = token number
//   srv/hs/<tid>        {u, t}: index of stakes paid and not yet settled or given back
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "server/context.h"
#include "server/room_status.h"

namespace kv::server {

class Rooms : public std::enable_shared_from_this<Rooms> {
 public:
  explicit Rooms(std::shared_ptr<ServerContext> ctx);

  void Start();
  // Loads the rooms a previous instance left active or mid-payout and finishes them;
  // registers started public rooms it never saw.
  void Rescan(std::function<void()> done = {});
  // A w_rq record (trigger or rescan).
  void OnClaim(const std::string& uid, const std::string& key, const Json& rec);
  // The periodic duties (timers, stale stakes, cleanup); called by the server's Step.
  void Tick();

  // Test and tool access: the room followed at a room-node path.
  struct Room;
  const Room* Find(const std::string& path) const;

  struct Room {
    std::string rid, path;
    std::string key;  // of its server records: RoomKey(path), or an older record's room id
    int64_t fee = 0;
    int seats = 0;
    std::array<std::string, 4> uids;
    int64_t started_ms = 0, presence_ms = 0;
    bool wait_presence = true;
    int turn_limit_s = 25;
    int tokens_to_win = 4;  // a table's own count (srv record tw)
    RoomStatus status = RoomStatus::kActive;
    std::array<int64_t, 2> dice_len{0, 0}, max_roll{0, 0};
    std::array<std::vector<int>, 2> dice;
    std::array<bool, 2> dice_writing{false, false};
    // The secret the dice lists are drawn from (spin/draw.h); its commitment is the room
    // node's dh from the start, the seed itself its dk once the match is over. Empty for
    // a room registered before dice had seeds: its faces come from the secure generator.
    std::string dice_seed;
    std::array<kv::ludo::RecordMap, 4> rolls, moves;
    std::array<int64_t, 4> last_write{0, 0, 0, 0};
    std::set<int> departed;
    std::set<std::string> presence;
    // pending turn-lapse check
    bool lapse_armed = false;
    int lapse_seat = -1;
    int64_t lapse_activity = 0, lapse_at = 0;
    bool settling = false;
    std::string pay_uid, pay_key, pay_tid;  // the payout claimed (status won)
    bool paying = false, pay_done = false;
    int64_t pay_retry_at = 0;
  };

 private:
  using RoomFn = std::function<void(Room*)>;  // nullptr: room unknown
  void RegisterPrefix(const std::string& prefix);
  // path: the room node's path.
  void OnStarted(const std::string& path, const Json& after);
  void InitRoom(const std::string& path, const Json& room_node, const Json& conf_turn, const Json& conf_wait);
  // Runs fn with the room followed at path, loading it first when it is not in memory.
  void WithRoom(const std::string& path, RoomFn fn);
  void LoadRoom(const std::string& path);
  // The registration of a room ended (registered, or not): the calls that waited for it run.
  void StartSettled(const std::string& path);
  void Loaded(const std::string& path, const std::string& key, const Json& srv, const Json& arch, const Json& node);

  void SealStakes(Room& r);
  void EnsureDice(Room& r);
  // Publishes the dice seed of a room that is over (dk), so anyone can check its lists.
  void RevealDice(const Room& r);
  // seen_by_phones: the roll comes from the seat's dRl, the record the phones replay;
  // otherwise from its all/<n> list, which no phone reads.
  void OnRoll(Room& r, int seat, int n, const Json& face, bool seen_by_phones);
  void OnMoves(Room& r, int seat, const Json& mvt);
  void Depart(Room& r, int seat, const std::string& why);
  void OnLapse(Room& r);
  // A seat whose own record breaks the replay forfeits: listed as gone at once, like a
  // seat whose turn ran out; the replay applies that record as the phones did and goes on.
  void ListForfeits(Room& r);
  void Cancel(Room& r, const std::string& why);
  void RefundRoom(const std::string& path);
  int64_t LastActivity(const Room& r) const;
  kv::ludo::ReplayResult Replay(const Room& r, bool keep_events = false) const;
  // Winner seat by the replay or as last seat standing; -1 with *why when undecided/inconsistent.
  int DecideWinner(const Room& r, std::string* why) const;
  void RefuseClaim(const std::string& uid, const std::string& key, const std::string& reason);
  // Tries the claim on the rooms at paths[i..] in turn; refuses it with the first room's
  // reason (or `reason` when there is none) when no room pays it.
  void ClaimAmong(const std::string& uid, const std::string& key, int64_t claimed, const std::string& gid,
                  std::vector<std::string> paths, size_t i, std::string reason);
  // "" when the claim of uid for pot `claimed` is to be paid from room r.
  std::string ClaimRefusal(const Room& r, const std::string& uid, int64_t claimed) const;
  void Settle(Room& r, const std::string& uid, const std::string& key);
  void PayWinner(const std::string& path, const std::string& uid, const std::string& key, const std::string& tid);
  // The stakes in play of the seats that did not win (uids) are settled.
  void SettleOthers(const std::string& room_key, const std::vector<std::string>& uids);
  // The paid match at path counted for every seat: the score its replay earned each one
  // (a seat that left by its leave record and did not win pays the walk-out), once.
  void CountMatch(const std::string& path);

  void SweepStakes();
  void Cleanup();

  std::shared_ptr<ServerContext> ctx_;
  std::map<std::string, Room> rooms_;                // by room path
  std::map<std::string, std::vector<RoomFn>> loading_;  // by room path
  std::set<std::string> claims_inflight_;
  std::set<std::string> starting_;  // room paths
  std::set<std::string> refunding_;
  std::map<std::string, int64_t> first_seen_;  // room paths without createdAt, for cleanup
  int64_t next_sweep_ms_ = 0, next_cleanup_ms_ = 0;
};

}  // namespace kv::server
