/*
 * Answers users' spin requests: a spin costs score, is drawn from a server seed whose commitment
 * was shown beforehand plus the client's seed, and may pay a prize out of a shared pool. A request
 * runs through OnRequest (checks), Reserve (takes the cost), TakeFromPool (draws and journals) and
 * Settle (writes the answer, the prize and the next commitment). inflight_ holds uid/key while a
 * spin is being worked on, so a second trigger for it is dropped. The reservation, the kept seed
 * and the journal entry are what Rescan and Recover use to finish a spin cut off by a restart, and
 * the order of the steps exists for their sake. Score credits from matches and other callers also
 * enter here and publish a commitment for a user who has none.
 */
#include "server/spins.h"

#include <atomic>
#include <mutex>

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/referrals.h"
#include "server/user_tx.h"
#include "spin/draw.h"
#include "spin/wheel.h"

namespace kv::server {

namespace {

namespace sv = schema::user_sv;
namespace rq = schema::spin_req;
constexpr const char* kTypeSpin = "SP";
constexpr int64_t kDefaultCost = 100;

std::string SeedPath(const std::string& uid) { return schema::Path({schema::kServerState, schema::srv::kSpinSeeds, uid}); }

// Plain ASCII ranges are compared, so the result does not depend on a locale; an empty seed is
// refused.
bool IsClientSeed(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > rq::kMaxClientSeed) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}


// conf/ad_imp/dr/<uid>/<key>: the spin as drawn when it took from the pool, its seed
// left out (the seed stays the server's until the answer reveals it).
constexpr std::string_view kJournal = "dr";
// srv/spin/<uid>/p/<key>: the seed a reserved spin was drawn with, until it is answered.
constexpr std::string_view kPendingSeeds = "p";

// The journal sits below the same node as the pool units, which is what lets a single transaction
// on that node change both.
std::string JournalPath(const std::string& uid, const std::string& key) {
  return schema::Path({schema::kConf, schema::conf::kSpinPool, kJournal, uid, key});
}

// Recover puts "k" back from the kept seed before it verifies the entry.
Json JournalEntry(const spin::SpinRecord& r) {
  Json j = spin::ToJson(r);
  j.erase("k");
  return j;
}

// Transactions look the request up again through this, because the record may have been deleted or
// answered since it was first read; a status field on it means answered.
const Json& Request(const Json& user, const std::string& key) {
  return Member(Member(user, schema::queue::kSpin), key);
}

// Counts the entries under kWon, not their values. The count is an input of the draw, so it is
// fixed in the spin's record before the pool is touched.
int64_t Wins(const Json& user) {
  const Json& won = Member(Member(user, schema::user::kServerKept), sv::kWon);
  return won.is_object() ? static_cast<int64_t>(won.size()) : 0;
}

// Runs then on success and on failure alike, and passes it no result, so a caller cannot take its
// call as proof that a commitment is shown. If the generator or the seed write fails, the
// commitment node is left as it was.
void PublishCommitment(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, std::function<void()> then) {
  std::string seed = spin::NewSeed();
  if (seed.empty()) {
    ctx->Log("secure generator failed; no spin commitment for " + uid);
    if (then) ctx->Post(then);
    return;
  }
  std::string h = spin::Commitment(seed);
  // The seed is stored before its commitment is shown, so a shown commitment always has it.
  // The seeds of reserved spins (p/<key>) stay.
  ctx->Ref(SeedPath(uid)).UpdateChildren(Json{{"k", seed}, {"h", h}}, [ctx, uid, h, then](const kv::db::Error& e) {
    if (e) {
      ctx->Log("spin seed of " + uid + " not stored: " + e.message);
      if (then) ctx->Post(then);
      return;
    }
    ctx->Ref(schema::Path({schema::kUsers, uid, schema::user::kServerKept, sv::kSpinCommitment}))
        .SetValue(h, [ctx, then](const kv::db::Error&) {
          if (then) ctx->Post(then);
        });
  });
}

// The server-kept spin score moved by points, never below 0.
void AddToSpinScore(Json& server_kept, int64_t points) {
  // A missing score counts as 0. With 3 stored and -5 points the sum is -2, and 0 is written.
  int64_t now = AsInt(Member(server_kept, sv::kSpinScore)).value_or(0) + points;
  server_kept[std::string(sv::kSpinScore)] = now < 0 ? 0 : now;
}

}  // namespace

// Counts a match once per user and room. The score, the match counter and the room's marker change
// in one commit, so a repeated call finds the marker and adds nothing. done gets true when the
// match is counted, now or by an earlier call, and false when it could not be.
void CountMatchPlayed(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const std::string& room_key,
                      int64_t points, std::function<void(bool)> done) {
  if (!SafeKey(uid) || !SafeKey(room_key)) {
    ctx->Log("match " + room_key + " not counted for " + uid + ": not a user or room key");
    if (done) ctx->Post([done] { done(false); });
    return;
  }
  auto before = std::make_shared<std::atomic<bool>>(false);  // counted by an earlier call
  RunUserTransaction(
      ctx, uid,
      [room_key, points, before](const Json& user) {
        // The flag is cleared at the start of each run, so if the function is run again on newer
        // data, the callback sees the finding of the last run and not a stale one.
        before->store(false);
        if (!user.is_null() && !user.is_object())
          return ledger::Decline(ledger::LedgerRefusal::kNotAnObject, "user node is not an object");
        if (!Member(Member(Member(user, schema::user::kServerKept), sv::kMatchesCounted), room_key).is_null()) {
          before->store(true);
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "match counted already");
        }
        ledger::Outcome o;
        o.commit = o.accepted = true;
        o.node = user.is_object() ? user : Json::object();
        Json& s = ServerKept(o.node);
        AddToSpinScore(s, points);
        s[std::string(sv::kMatchesPlayed)] = AsInt(Member(s, sv::kMatchesPlayed)).value_or(0) + 1;
        // The marker's presence is what stops a second count, so it is written even when points is
        // 0.
        s[std::string(sv::kMatchesCounted)][room_key] = points;
        return o;
      },
      [ctx, uid, room_key, points, done, before](bool committed, const ledger::Outcome& o) {
        if (!committed) {
          if (done) done(before->load());
          return;
        }
        ctx->Log("match " + room_key + " counted for " + uid + ": score " + std::to_string(points));
        SyncReferralGames(ctx, uid);
        // A user with no commitment could not spin with the score just gained, so one is published
        // first and done waits for that attempt.
        if (Member(Member(o.node, schema::user::kServerKept), sv::kSpinCommitment).is_string()) {
          if (done) done(true);
          return;
        }
        PublishCommitment(ctx, uid, [done] {
          if (done) done(true);
        });
      });
}

// One spin on its way from OnRequest or Recover to Settle, shared by the callbacks of each step.
// Until TakeFromPool replaces it, record holds just the inputs; for a spin found in the journal
// Recover fills in the drawn record directly.
struct Spins::Draw {
  std::string uid, key;
  spin::SpinRecord record;  // seed, commitment, client seed, tables; then the draw
  int64_t cost = kDefaultCost;
  std::string next_seed;
};

Spins::Spins(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

// shared_from_this needs an owning shared_ptr, so this cannot be done in the constructor; the
// handler then keeps the object alive. Writing an answer changes the watched record too, and
// OnRequest drops it because it has a status.
void Spins::Start() {
  auto self = shared_from_this();
  ctx_->OnWrite(schema::Path({schema::kUsers, "{uid}", schema::queue::kSpin, "{key}"}),
                [self](const kv::db::Change& c) { self->OnRequest(c.params.at("uid"), c.params.at("key"), c.after); });
}

// Picks up what a restart left: requests with a reservation go to Recover, the others to OnRequest
// as if just written. Seeds and journal entries whose spin is no longer reserved are then removed.
void Spins::Rescan() {
  auto self = shared_from_this();
  ReadPaths(ctx_,
            {std::string(schema::kUsers), schema::Path({schema::kServerState, schema::srv::kSpinSeeds}),
             schema::Path({schema::kConf, schema::conf::kSpinPool, kJournal})},
            [self](const PathValues& v) {
    // One failed read stops everything. Missing seeds would look like lost ones and lead to
    // refunds, and a missing journal would make a spin that already took from the pool look
    // undrawn.
    if (v[0].failed || v[1].failed || v[2].failed) return self->ctx_->Log("spin requests not rescanned: a read failed");
    const Json& users = v[0].value;
    const Json& seeds = v[1].value;
    const Json& journal = v[2].value;
    auto reserved = [&](const std::string& uid, const std::string& key) -> const Json& {
      return Member(Member(Member(Member(users, uid), schema::user::kServerKept), sv::kSpinReserved), key);
    };
    if (users.is_object())
      for (auto u = users.begin(); u != users.end(); ++u) {
        const Json& recs = Member(u.value(), schema::queue::kSpin);
        if (!recs.is_object()) continue;
        for (auto r = recs.begin(); r != recs.end(); ++r) {
          const Json& cost = reserved(u.key(), r.key());
          // A spin whose cost was taken before a restart is finished, never drawn twice.
          if (!cost.is_null())
            self->Recover(u.key(), r.key(), r.value(), AsInt(cost).value_or(0), Member(seeds, u.key()),
                          Member(Member(journal, u.key()), r.key()), Wins(u.value()));
          else
            self->OnRequest(u.key(), r.key(), r.value());
        }
      }
    // What answered spins left behind: their journal entries and kept seeds.
    auto forget = [&](const Json& by_user, auto member) {
      // The commit that answers or refunds a reserved spin also removes its reservation, so a key
      // without one has no more use for its seed or journal entry. SafeKey keeps odd keys from
      // being built into the paths to delete.
      if (!by_user.is_object()) return;
      for (auto u = by_user.begin(); u != by_user.end(); ++u) {
        const Json& keys = member(u.value());
        if (!keys.is_object()) continue;
        for (auto k = keys.begin(); k != keys.end(); ++k)
          if (reserved(u.key(), k.key()).is_null() && SafeKey(u.key()) && SafeKey(k.key())) self->Forget(u.key(), k.key());
      }
    };
    forget(journal, [](const Json& j) -> const Json& { return j; });
    forget(seeds, [](const Json& j) -> const Json& { return Member(j, kPendingSeeds); });
  });
}

// Finishes a spin whose cost is already taken, in one of three ways: no seed fits the commitment,
// so the cost is returned; a journal entry exists, so that draw is answered unchanged; or there is
// no entry, so it is drawn now.
void Spins::Recover(const std::string& uid, const std::string& key, const Json& rec, int64_t cost, const Json& seeds,
                    const Json& entry, int64_t wins) {
  if (!SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + key;
  if (inflight_.count(id)) return;
  inflight_.insert(id);
  std::string client = StringMember(rec, rq::kClientSeed).value_or("");
  std::string h = StringMember(rec, rq::kCommitment).value_or("");
  std::string seed;
  // Where the seed lies depends on how far the spin got: Settle copies it to p/<key> and puts the
  // next seed at "k", so before that step it is still at "k". Matching against the request's
  // commitment tells which of the two belongs to this spin.
  for (const Json* k : {&Member(Member(seeds, kPendingSeeds), key), &Member(seeds, "k")})
    if (k->is_string() && spin::SeedMatches(k->get<std::string>(), h)) seed = k->get<std::string>();
  if (seed.empty()) return GiveBack(uid, key, cost, "the seed of this spin was lost; its cost is given back");
  auto d = std::make_shared<Draw>();
  d->uid = uid;
  d->key = key;
  d->cost = cost;
  if (entry.is_object()) {
    // It took from the pool: it is answered with what it drew then.
    Json j = entry;
    j["k"] = seed;
    auto r = spin::FromJson(j);
    // The entry must agree with the request and verify as a draw before it can pay. If not, the
    // reservation stays and nothing is refunded, since the pool may already have been charged for
    // it.
    if (!r || r->client_seed != client || r->commitment != h || !spin::Verify(*r).ok) {
      ctx_->Log("spin " + id + ": its journal entry does not check out; left for the operator");
      inflight_.erase(id);
      return;
    }
    ctx_->Log("spin " + id + " drawn before a restart: answered with prize " + std::to_string(r->prize));
    d->record = *r;
    return Settle(d);
  }
  // Its cost was taken, the pool never: it is drawn now.
  d->record.client_seed = client;
  d->record.commitment = h;
  d->record.seed = seed;
  d->record.wins = wins;
  auto self = shared_from_this();
  ReadPaths(ctx_, {schema::ConfPath(schema::conf::kSpinTables)}, [self, d, id](const PathValues& v) {
    auto tables = spin::TablesFromJson(v[0].value);
    // GiveBack and not Answer, because the cost has been taken by now and Answer would not return
    // it.
    if (!tables) return self->GiveBack(d->uid, d->key, d->cost, "the spin tables are not set; its cost is given back");
    d->record.tables = *tables;
    self->ctx_->Log("spin " + id + " reserved before a restart: drawn now");
    self->TakeFromPool(d);
  });
}

// Refuses a spin that was already paid for. Removing the reservation, adding the cost back and
// writing status 0 with the reason happen in one commit, so the refund cannot be made twice: a
// later run finds the status set or the reservation gone. A score of 40 with a cost of 100 becomes
// 140.
void Spins::GiveBack(const std::string& uid, const std::string& key, int64_t cost, const std::string& why) {
  ctx_->Log("spin " + uid + "/" + key + " refused: " + why);
  auto self = shared_from_this();
  RunUserTransaction(
      ctx_, uid,
      [key, cost, why](const Json& user) {
        const Json& req = Request(user, key);
        if (!req.is_object() || req.contains(schema::req::kStatus))
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin request gone or answered");
        ledger::Outcome o;
        o.commit = true;
        o.node = user;
        Json& s = ServerKept(o.node);
        if (Member(Member(s, sv::kSpinReserved), key).is_null())
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin not reserved");
        s[std::string(sv::kSpinReserved)].erase(key);
        s[std::string(sv::kSpinScore)] = AsInt(Member(s, sv::kSpinScore)).value_or(0) + cost;
        Json& r = o.node[std::string(schema::queue::kSpin)][key];
        r[std::string(schema::req::kStatus)] = 0;
        r["err"] = why;
        return o;
      },
      [self, uid, key](bool committed, const ledger::Outcome&) {
        self->inflight_.erase(uid + "/" + key);
        self->Forget(uid, key);
        // The refused spin's commitment is spent: the next spin gets a commitment of its own.
        if (committed) self->Publish(uid);
      });
}

// Deletes both leftovers in one update from the root by writing null to their paths. Recover
// relies on them while a reservation stands: without the journal entry a drawn spin would be drawn
// again.
void Spins::Forget(const std::string& uid, const std::string& key) {
  ctx_->Ref("").UpdateChildren(
      {{JournalPath(uid, key), nullptr}, {schema::Path({SeedPath(uid), kPendingSeeds, key}), nullptr}});
}

// Refuses a request before its cost is taken: it writes status 0 and the reason but touches
// neither score nor reservation. Once Reserve has committed, GiveBack is the one to use.
void Spins::Answer(const std::string& uid, const std::string& key, const std::string& why) {
  ctx_->Log("spin " + uid + "/" + key + " refused: " + why);
  ctx_->metrics().Refused(schema::queue::kSpin, why, ctx_->Now());
  std::string id = uid + "/" + key;
  auto self = shared_from_this();
  RunUserTransaction(
      ctx_, uid,
      [key, why](const Json& user) {
        const Json& req = Request(user, key);
        if (!req.is_object() || req.contains(schema::req::kStatus))
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin request gone or answered");
        ledger::Outcome o;
        o.commit = true;
        o.node = user;
        Json& r = o.node[std::string(schema::queue::kSpin)][key];
        r[std::string(schema::req::kStatus)] = 0;
        r["err"] = why;
        // The key leaves inflight_ whether or not the refusal was committed, so a request left
        // unanswered can be taken up by a later Rescan.
        return o;
      },
      [self, id](bool, const ledger::Outcome&) { self->inflight_.erase(id); });
}

// Tells whether another spin of this user is in flight. The set is ordered, so the user's entries
// lie together from the prefix on, and the '/' keeps user "a" from matching "ab/1". With a/1 and
// a/2 in flight, Busy("a", "1") is true because of a/2.
bool Spins::Busy(const std::string& uid, const std::string& key) const {
  std::string prefix = uid + "/";
  for (auto it = inflight_.lower_bound(prefix); it != inflight_.end() && it->rfind(prefix, 0) == 0; ++it)
    if (*it != prefix + key) return true;
  return false;
}

void Spins::Publish(const std::string& uid, std::function<void()> then) { PublishCommitment(ctx_, uid, std::move(then)); }

// Moves the score by points, which may be negative and then stops at 0. Unlike CountMatchPlayed it
// keeps no marker, so calling it twice moves the score twice. done gets false with the reason if
// the transaction did not commit.
void Spins::CreditScore(const std::string& uid, int64_t points, std::function<void(bool, const std::string&)> done) {
  if (!SafeKey(uid)) {
    if (done) ctx_->Post([done] { done(false, "invalid user id"); });
    return;
  }
  auto self = shared_from_this();
  RunUserTransaction(
      ctx_, uid,
      [points](const Json& user) {
        if (!user.is_null() && !user.is_object())
          return ledger::Decline(ledger::LedgerRefusal::kNotAnObject, "user node is not an object");
        ledger::Outcome o;
        o.commit = o.accepted = true;
        o.node = user.is_object() ? user : Json::object();
        Json& s = ServerKept(o.node);
        AddToSpinScore(s, points);
        return o;
      },
      [self, uid, done](bool committed, const ledger::Outcome& o) {
        if (!committed) {
          if (done) done(false, o.reason);
          return;
        }
        bool has = Member(Member(o.node, schema::user::kServerKept), sv::kSpinCommitment).is_string();
        if (has) {
          if (done) done(true, "");
          return;
        }
        // The score is committed by now, so done reports true even if no commitment could be
        // published.
        self->Publish(uid, [done] {
          if (done) done(true, "");
        });
      });
}

// Entry point for a new request. The key is put into inflight_ before the first asynchronous step,
// so each way out from there on must erase it; Answer, Reserve and the later steps do so in their
// callbacks.
void Spins::OnRequest(const std::string& uid, const std::string& key, const Json& rec) {
  if (!rec.is_object() || rec.contains(schema::req::kStatus)) return;  // deleted, hostile or answered
  if (!SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + key;
  if (inflight_.count(id)) return;
  inflight_.insert(id);
  if (!IsClientSeed(Member(rec, rq::kClientSeed)))
    return Answer(uid, key, "c is a text of 1 to 64 letters, digits, '-' or '_'");
  auto h = StringMember(rec, rq::kCommitment);
  if (!h) return Answer(uid, key, "h is the commitment read at sv/sph");
  auto d = std::make_shared<Draw>();
  d->uid = uid;
  d->key = key;
  d->record.client_seed = StringMember(rec, rq::kClientSeed).value_or("");
  d->record.commitment = *h;
  auto self = shared_from_this();
  // The seed, the wheel tables and the shown commitment are read outside a transaction, so these
  // checks only sort out early refusals; Reserve compares the commitment again on the user's
  // current data.
  ReadPaths(ctx_,
            {SeedPath(uid), schema::ConfPath(schema::conf::kSpinTables),
             schema::Path({schema::kUsers, uid, schema::user::kServerKept, sv::kSpinCommitment})},
            [self, d](const PathValues& v) {
    std::string seed = StringMember(v[0].value, "k").value_or("");
    if (!spin::SeedMatches(seed, d->record.commitment)) {
      // A user who never had a commitment, or a restart between a seed and its commitment,
      // leaves none to spin on: a new one is published. Not while another spin of the
      // user is being answered: its answer publishes the next one.
      bool shown = v[2].value.is_string() && spin::SeedMatches(seed, v[2].value.get<std::string>());
      if (!shown && !self->Busy(d->uid, d->key)) self->Publish(d->uid);
      return self->Answer(d->uid, d->key, "the commitment is not the one of this user's next spin");
    }
    if (!v[2].value.is_string()) {
      // Its seed was revealed by an answer after which no new one could be drawn.
      if (!self->Busy(d->uid, d->key)) self->Publish(d->uid);
      return self->Answer(d->uid, d->key, "the commitment is not the one of this user's next spin");
    }
    auto tables = spin::TablesFromJson(v[1].value);
    if (!tables) return self->Answer(d->uid, d->key, "the spin tables are not set");
    auto cost = IntMember(v[1].value, "cost");
    // A missing, zero or negative cost falls back to 100, so a spin is not free through a gap in
    // the configuration. The amount is carried in the draw, and Reserve does not read the
    // configuration again.
    d->cost = cost && *cost > 0 ? *cost : kDefaultCost;
    d->record.seed = seed;
    d->record.tables = *tables;
    self->Reserve(d);
  });
}

// Takes the cost and claims the commitment in one user transaction. A refusal is committed as
// well, with accepted left false, because the status and reason have to reach the request; a
// decline writes nothing.
void Spins::Reserve(std::shared_ptr<Draw> d) {
  auto self = shared_from_this();
  // Brings the win count from inside the transaction to its callback, so that the draw uses the
  // count as it stood when the cost was taken.
  auto wins = std::make_shared<std::atomic<int64_t>>(0);
  std::string key = d->key, h = d->record.commitment;
  int64_t cost = d->cost;
  RunUserTransaction(
      ctx_, d->uid,
      [key, h, cost, wins](const Json& user) {
        const Json& req = Request(user, key);
        if (!req.is_object() || req.contains(schema::req::kStatus))
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin request gone or answered");
        ledger::Outcome o;
        o.node = user;
        Json& s = ServerKept(o.node);
        // A standing reservation means this request has paid already; without this check it could
        // be charged again.
        if (!Member(Member(s, sv::kSpinReserved), key).is_null())
          return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin reserved already");
        int64_t score = AsInt(Member(s, sv::kSpinScore)).value_or(0);
        o.commit = true;
        auto refuse = [&](const std::string& why) {
          Json& r = o.node[std::string(schema::queue::kSpin)][key];
          r[std::string(schema::req::kStatus)] = 0;
          r["err"] = why;
          o.reason = why;
          return o;
        };
        // Each commitment is drawn on by one spin only: a second request naming it (two
        // taps at once) waits for no seed of its own and is refused at no cost.
        if (Member(s, sv::kSpinSpent) == Json(h))
          return refuse("the commitment was taken by another spin of this user; ask again with the one shown after its answer");
        if (Member(s, sv::kSpinCommitment) != Json(h))
          return refuse("the commitment is not the one of this user's next spin");
        // A score equal to the cost is enough: 100 with a cost of 100 goes on and leaves 0, while
        // 99 is refused.
        if (score < cost)
          return refuse("score " + std::to_string(score) + " is below the cost of a spin, " + std::to_string(cost));
        o.accepted = true;
        s[std::string(sv::kSpinScore)] = score - cost;
        // The reservation stores the amount taken, so a refund after a restart returns that amount
        // even if the configured cost has changed meanwhile.
        s[std::string(sv::kSpinReserved)][key] = cost;
        s[std::string(sv::kSpinSpent)] = h;
        wins->store(Wins(user));
        return o;
      },
      // RunUserTransaction has counted this commit (fault injection) already.
      [self, d, wins](bool committed, const ledger::Outcome& o) {
        // A refusal has written its answer in the same commit, so all that remains is to log it
        // and release the key. A run that did not commit has changed nothing.
        if (!committed || !o.accepted) {
          if (committed) self->ctx_->Log("spin " + d->uid + "/" + d->key + " refused: " + o.reason);
          self->inflight_.erase(d->uid + "/" + d->key);
          return;
        }
        d->record.wins = wins->load();
        self->TakeFromPool(d);
      });
}

// Draws the spin against the current pool and writes what is left back. If the transaction
// function runs again because the pool moved, it draws again on the new pool, and last keeps the
// record of the latest run, which is the one that goes on to Settle.
void Spins::TakeFromPool(std::shared_ptr<Draw> d) {
  struct Last {
    std::mutex mu;
    spin::SpinRecord record;
  };
  auto last = std::make_shared<Last>();
  auto self = shared_from_this();
  // Each run starts from this copy of the undrawn inputs, so nothing of an abandoned draw gets
  // into the next one.
  spin::SpinRecord inputs = d->record;
  std::string uid = d->uid, key = d->key;
  // The pool and the spin's journal entry change in one transaction: after a restart the
  // entry says whether this spin took from the pool, and what it drew.
  ctx_->Ref(schema::Path({schema::kConf, schema::conf::kSpinPool}))
      .RunTransaction(
          [inputs, last, uid, key](const Json& node) -> std::optional<Json> {
            const Json& pool = Member(node, schema::conf::kSpinPoolUnits);
            spin::SpinRecord r = inputs;
            r.pool = pool;
            r = spin::Draw(r);
            {
              std::lock_guard<std::mutex> lock(last->mu);
              last->record = r;
            }
            if (node.is_null()) return Json();  // no pool: nothing to take, nothing to note
            // A node of another type ends the transaction without a commit, which the callback
            // treats as a spin that pays nothing.
            if (!node.is_object()) return std::nullopt;
            Json n = node;
            // When the node exists but holds no pool units, the journal entry is added and no
            // units are made up.
            if (!pool.is_null()) n[std::string(schema::conf::kSpinPoolUnits)] = r.pool_after;
            n[std::string(kJournal)][uid][key] = JournalEntry(r);
            return n;
          },
          [self, d, last](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
            self->ctx_->Post([self, d, last, e, committed] {
              {
                std::lock_guard<std::mutex> lock(last->mu);
                d->record = last->record;
              }
              if (!committed) {
                // The pool was not changed: the spin pays nothing (its layout still counts).
                self->ctx_->Log("spin " + d->uid + "/" + d->key + ": prize pool not taken (" + e.message + ")");
                // The record must not claim a payout the pool did not make: the pool after equals
                // the pool before, and the slot is looked up again for prize 0 because the drawn
                // one may belong to a prize.
                d->record.pool_after = d->record.pool;
                d->record.prize = 0;
                d->record.slot = spin::SlotOf(d->record.slots, 0);
              }
              // When CountCommit returns true the spin stops here, with its cost and pool share
              // taken and no answer written; that is the state Recover picks up from the journal.
              if (self->ctx_->CountCommit()) return;
              self->Settle(d);
            });
          });
}

// Writes in two steps: first the seeds, then the answer. The answer reveals the drawn seed and
// shows the next commitment, so the seed behind that commitment has to be stored before.
void Spins::Settle(std::shared_ptr<Draw> d) {
  auto self = shared_from_this();
  std::string next = spin::NewSeed();
  // The drawn seed stays under p/<key> until the answer is committed: a restart in
  // between settles the spin with it.
  Json seeds = {{std::string(kPendingSeeds) + "/" + d->key, d->record.seed}};
  std::string next_h;
  if (next.empty()) {
    // The answer reveals this spin's seed, so it never serves again: the user is left
    // without a commitment, and the next request or credit publishes one.
    ctx_->Log("secure generator failed; no next spin commitment for " + d->uid);
  } else {
    next_h = spin::Commitment(next);
    seeds["k"] = next;
    seeds["h"] = next_h;
  }
  ctx_->Ref(SeedPath(d->uid)).UpdateChildren(seeds, [self, d, next_h](const kv::db::Error& e) {
    self->ctx_->Post([self, d, next_h, e] {
      // The spin is still answered. The seed at "k" then does not fit the commitment shown, and
      // OnRequest publishes a new pair when it meets that mismatch.
      if (e) self->ctx_->Log("next spin seed of " + d->uid + " not stored: " + e.message);
      // The id and the time are fixed before the transaction, so a repeated run writes the same
      // transaction record and not a second one.
      std::string tid = self->ctx_->NewTid();
      int64_t now = self->ctx_->Now();
      spin::SpinRecord r = d->record;
      std::string key = d->key;
      RunLedgerUserTransaction(
          self->ctx_, d->uid, ledger_sql::Op::kSpin, schema::QueuePath(d->uid, schema::queue::kSpin) + "/" + key,
          [r, key, tid, now, next_h, uid = d->uid](const Json& user) {
            const Json& req = Request(user, key);
            if (!req.is_object() || req.contains(schema::req::kStatus))
              return ledger::Decline(ledger::LedgerRefusal::kRequestGone, "spin request gone or answered");
            ledger::Outcome o;
            o.commit = o.accepted = true;
            o.node = user;
            Json& s = ServerKept(o.node);
            // The reservation goes in the same commit that writes the answer, so a restart sees
            // the spin either as unfinished or as answered.
            s[std::string(sv::kSpinReserved)].erase(key);
            int64_t score = AsInt(Member(s, sv::kSpinScore)).value_or(0);
            // The cost was taken in Reserve, so only the consolation for a spin without a prize is
            // added here.
            if (r.prize <= 0) score += spin::kConsolationScore;
            s[std::string(sv::kSpinScore)] = score;
            // The draw written below contains the seed, so the old commitment must be replaced or
            // removed in this same commit; otherwise a user could spin on a seed already known.
            if (next_h.empty())
              s.erase(std::string(sv::kSpinCommitment));
            else
              s[std::string(sv::kSpinCommitment)] = next_h;
            Json& a = o.node[std::string(schema::queue::kSpin)][key];
            a[std::string(schema::req::kStatus)] = 1;
            a[std::string(rq::kPrize)] = r.prize;
            a[std::string(rq::kScoreAfter)] = score;
            a[std::string(rq::kDraw)] = spin::ToJson(r);
            o.node[std::string(schema::user::kScore)][std::string(schema::score::kScore)] = score;
            // The prize goes to the winnings, and the transaction record carries the balance after
            // it: winnings of 250 and a prize of 50 give 300 in both places.
            if (r.prize > 0) {
              int64_t w = AsInt(Member(o.node, schema::user::kWinnings)).value_or(0) + r.prize;
              o.node[std::string(schema::user::kWinnings)] = w;
              if (!o.node.contains(schema::user::kChips)) o.node[std::string(schema::user::kChips)] = 0;
              s[std::string(sv::kSpinPrizes)] = AsInt(Member(s, sv::kSpinPrizes)).value_or(0) + r.prize;
              a[std::string(schema::req::kTxn)] = tid;
              Json rec = ledger::TxnRecord(uid, r.prize, kTypeSpin, "bl", w, now, "", "sp_rq/" + key);
              Json writes = Json::array();
              // Each field of the record becomes a path and value pair in the outbox, under the
              // transaction id. Queued in the same commit as the winnings, the record cannot be
              // missing for a prize that was credited.
              for (auto it = rec.begin(); it != rec.end(); ++it)
                writes.push_back({{"p", schema::TransactionPath(tid) + "/" + it.key()}, {"v", it.value()}});
              s[std::string(sv::kOutbox)][tid] = std::move(writes);
            }
            return o;
          },
          [self, d, r](bool committed, const ledger::Outcome& o) {
            self->inflight_.erase(d->uid + "/" + d->key);
            if (!committed) {
              self->ctx_->Log("spin " + d->uid + "/" + d->key + " not answered: " + o.reason);
              // With the request gone there is nothing left to answer, so the leftovers can go.
              // After another failure the seed and journal entry stay, and Recover can still
              // settle the spin with the same draw.
              if (o.refusal == ledger::LedgerRefusal::kRequestGone) self->Forget(d->uid, d->key);
              return;
            }
            self->ctx_->Log("spin " + d->uid + "/" + d->key + ": prize " + std::to_string(r.prize));
            self->ctx_->Ref(schema::Path({schema::kSpinAttempts, d->key}))
                .SetValue(Json{{"u", d->uid}, {"v", r.prize}, {"t", self->ctx_->Now()}});
            // The leftovers are dropped only after the answer is committed, because until then
            // they are the sole record of the draw.
            self->Forget(d->uid, d->key);
          });
    });
  });
}

}  // namespace kv::server
