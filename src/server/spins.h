#pragma once
// Spins of the wheel, decided by the server. A phone asks for a spin with a request
// record cash_users/<uid>/sp_rq/<key> = {c: a text of its own (the client seed), h: the
// commitment it read at cash_users/<uid>/sv/sph}; the server
//   1. checks h against the seed it holds for the user (srv/spin/<uid>, never readable by
//      phones) and takes the cost of a spin from the score it keeps (sv/sc), reserving
//      the spin under sv/spq/<key> - a score the phone wrote itself (st/s) buys nothing;
//   2. draws the prize from the prize pool conf/ad_imp/imp in a transaction (the pool
//      rule of spin/wheel.h, with the wins the server paid: the entries of sv/won);
//   3. answers the record in one transaction on the user node: s = 1, v = the prize,
//      sc = the score after (cost taken; +10 without a prize), d = the spin as published
//      with its seed revealed, tid of the prize's credit; a money prize goes to the
//      winnings w_b with a wa_txn record of type "SP" and counts in sv/spn; the next
//      spin's commitment is published in sv/sph, and st/s shows the score after.
// Then attempt/<key> = {u, v, t} is written. Refused requests (s = 0, err) cost nothing.
//
// The spin's tables come from conf/spin_t = {cost, d, p, w} (spin/wheel.h), the same
// record the phones show. Score is credited by the server (CreditScore); the first
// credit publishes the user's first commitment.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/context.h"

namespace kv::server {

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
  void Publish(const std::string& uid, std::function<void()> then = {});
  void Reserve(std::shared_ptr<Draw> d);
  void TakeFromPool(std::shared_ptr<Draw> d);
  void Settle(std::shared_ptr<Draw> d);

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> inflight_;  // uid/key of spins being handled (main thread)
};

}  // namespace kv::server
