#pragma once
// Spins of the wheel, decided by the server. A phone asks for a spin with a request
// record cash_users/<uid>/sp_rq/<key> = {c: a text of its own (the client seed), h: the
// commitment it read at cash_users/<uid>/sv/sph}; the server
//   1. checks h against the seed it holds for the user (srv/spin/<uid>, never readable by
//      phones) and takes the cost of a spin from the score it keeps (sv/sc), reserving
//      the spin under sv/spq/<key> - a score the phone wrote itself (st/s) buys nothing.
//      h must be the commitment shown in sv/sph and not yet drawn on: the reservation
//      notes it in sv/spu, so a second request naming it (sent before the first was
//      answered) is refused at no cost and never shares the first one's seed;
//   2. draws the prize from the prize pool conf/ad_imp/imp in a transaction (the pool
//      rule of spin/wheel.h, with the wins the server paid: the entries of sv/won);
//   3. answers the record in one transaction on the user node: s = 1, v = the prize,
//      sc = the score after (cost taken; +10 without a prize), d = the spin as published
//      with its seed revealed, tid of the prize's credit; a money prize goes to the
//      winnings w_b with a wa_txn record of type "SP" and counts in sv/spn; the next
//      spin's commitment is published in sv/sph, and st/s shows the score after.
// Then attempt/<key> = {u, v, t} is written. Refused requests (s = 0, err) cost nothing.
//
// Restarts: the pool run of step 2 also writes the spin's journal entry
// conf/ad_imp/dr/<uid>/<key> (the spin as drawn, seed left out), and the seed it was
// drawn with stays at srv/spin/<uid>/p/<key> until step 3 commits. A spin found reserved
// (sv/spq/<key>) at start is answered with its journal entry's draw when it has one, and
// drawn then when it has none (its run never took from the pool); so each spin takes
// from the pool and is credited once. Both are removed once the spin is answered. A
// reserved spin that cannot be finished (its seed lost) is refused with its cost given
// back, and the user gets a new commitment: the spent one never serves again.
//
// The spin's tables come from conf/spin_t = {cost, d, p, w} (spin/wheel.h), the same
// record the phones show. Score is credited by the server only: each paid match adds
// what its replay earned each seat (CountMatchPlayed), an operator adds points
// (CreditScore); the first credit publishes the user's first commitment.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/context.h"

namespace kv::server {

// A finished match counted for a user, once per room key: the score it earned added to
// sv/sc (never below 0), sv/gp raised by one and sv/mp/<room key> := points, in one
// transaction; a second call for the same room changes nothing. Then the first
// commitment is published when the user has none, and a referred user's games played
// in the referrer's table follow sv/gp. done(true) on the main thread once the match is
// counted for the user (by this call or an earlier one); false when it could not be.
void CountMatchPlayed(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const std::string& room_key,
                      int64_t points, std::function<void(bool)> done = {});

class Spins : public std::enable_shared_from_this<Spins> {
 public:
  explicit Spins(std::shared_ptr<ServerContext> ctx);
  void Start();
  // Unanswered spin requests of every user.
  void Rescan();
  void OnRequest(const std::string& uid, const std::string& key, const Json& rec);
  // Adds points to the score a user's spins may spend (negative: takes them, never below
  // 0); publishes a commitment when the user has none. done(ok, reason) on the main thread.
  void CreditScore(const std::string& uid, int64_t points, std::function<void(bool, const std::string&)> done = {});

 private:
  struct Draw;
  void Answer(const std::string& uid, const std::string& key, const std::string& why);
  // A spin whose cost was taken by an instance that stopped before answering it: settled
  // with what it drew when its journal entry shows it took from the pool, drawn now when
  // not. seeds: srv/spin/<uid>; entry: its journal entry (null when none).
  void Recover(const std::string& uid, const std::string& key, const Json& rec, int64_t cost, const Json& seeds,
               const Json& entry, int64_t wins);
  // Refuses a reserved spin and gives its cost back.
  void GiveBack(const std::string& uid, const std::string& key, int64_t cost, const std::string& why);
  // Removes what an answered spin left: its journal entry and its kept seed.
  void Forget(const std::string& uid, const std::string& key);
  void Publish(const std::string& uid, std::function<void()> then = {});
  // True when a spin of uid other than key is being handled here.
  bool Busy(const std::string& uid, const std::string& key) const;
  void Reserve(std::shared_ptr<Draw> d);
  void TakeFromPool(std::shared_ptr<Draw> d);
  void Settle(std::shared_ptr<Draw> d);

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> inflight_;  // uid/key of spins being handled (main thread)
};

}  // namespace kv::server
