/*
 * Turns waiting chat offers into two-seat tables. A new user message, or a scan of what is stored,
 * leads to Pass, which reads a room's messages, its claims and the offering users' chips, matches
 * offers and claims the pairs in one transaction. Finish then writes the table, next the admin
 * message, and last marks the claims done. A claim holds all that Finish needs, so an interrupted
 * one can be carried on from the stored data alone. passing_ and again_ keep this object to one
 * pass per room at a time, while Tick drives the removal of expired offers that no claim holds.
 */
#include "server/table_offers.h"

#include <mutex>
#include <vector>

#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/reads.h"
#include "server/table_terms.h"

namespace kv::server {

namespace {

namespace sch = kv::schema;
namespace chat = kv::schema::chat;

std::string S(std::string_view v) { return std::string(v); }

struct Offer {
  std::string key, uid, name;
  int64_t amount = 0, mode = 0, ts = 0;
};

// A user's table offer as the pairing reads it; nullopt for anything else.
std::optional<Offer> OfferOf(const std::string& key, const Json& m) {
  if (!m.is_object()) return std::nullopt;
  // A message without a type counts as user text, here and in the write trigger of Start.
  auto type = IntMember(m, S(chat::kType)).value_or(chat::kUserText);
  auto amount = IntMember(m, S(chat::kAmount));
  auto mode = IntMember(m, S(chat::kGameMode));
  auto uid = StringMember(m, S(chat::kUid1));
  auto ts = IntMember(m, S(chat::kTimestamp));
  // The uid becomes part of the path its chips are read from, hence SafeKey. The mode range 1 to 4
  // is the one TableTermsOf accepts, so the terms of a paired table read back as valid.
  if (type != chat::kUserText || !amount || *amount <= 0 || !mode || *mode < 1 || *mode > 4 || !uid || !SafeKey(*uid) ||
      !ts)
    return std::nullopt;
  Offer o{key, *uid, StringMember(m, S(chat::kUserName)).value_or(""), *amount, *mode, *ts};
  if (o.name.size() > 64) o.name.resize(64);
  return o;
}

// Chat rooms of tables: "0_<parentId>" Ludo, "1_<parentId>" Flappy.
bool TableRoom(const std::string& room) {
  // The length test asks for at least one character after the two-character prefix: "0_" alone is
  // no table room, "0_7" is.
  return room.size() > 2 && (room.rfind("0_", 0) == 0 || room.rfind("1_", 0) == 0) && SafeKey(room);
}
int GameOfRoom(const std::string& room) { return room.rfind("1_", 0) == 0 ? 1 : 0; }

}  // namespace

TableOffers::TableOffers(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

void TableOffers::Start() {
  auto self = shared_from_this();
  ctx_->OnWrite(S(sch::kChatRooms) + "/{room}/" + S(chat::kMessages) + "/{key}", [self](const kv::db::Change& c) {
    // Only a newly created message starts a pass; edits and removals, such as those made by
    // RemoveStale, do not.
    if (!c.before.is_null() || !c.after.is_object()) return;
    // The admin messages Finish posts land under the same path; without this test each of them
    // would start another pass.
    if (IntMember(c.after, S(chat::kType)).value_or(chat::kUserText) != chat::kUserText) return;
    if (TableRoom(c.params.at("room"))) self->Pass(c.params.at("room"));
  });
}

void TableOffers::Rescan() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {S(sch::kOfferClaims), S(sch::kChatRooms)}, [self](const PathValues& v) {
    const Json& rooms = v[0].value;
    if (rooms.is_object())
      for (auto r = rooms.begin(); r != rooms.end(); ++r) {
        if (!r.value().is_object()) continue;
        // Both offers of a pair hold the same claim, so an unfinished pair comes up twice here.
        // That is harmless, since Finish writes the table and the message only where they are
        // absent.
        for (auto c = r.value().begin(); c != r.value().end(); ++c)
          if (c.value().is_object() && Member(c.value(), "d") != Json(true)) self->Finish(r.key(), c.key(), c.value());
      }
    const Json& chats = v[1].value;
    if (chats.is_object())
      for (auto r = chats.begin(); r != chats.end(); ++r)
        if (TableRoom(r.key())) self->Pass(r.key());
  });
}

void TableOffers::Pass(const std::string& room) {
  // A call during a running pass is only noted, because that pass may have read the messages
  // before the new offer arrived. However many calls come in meanwhile, one further pass covers
  // them.
  if (passing_.count(room)) {
    again_.insert(room);
    return;
  }
  passing_.insert(room);
  auto self = shared_from_this();
  std::string list = sch::ChatMessagesPath(room), claims = S(sch::kOfferClaims) + "/" + room;
  auto offers = [self](const Json& msgs, const Json& claimed) {
    std::vector<Offer> out;
    if (!msgs.is_object()) return out;
    int64_t now = self->ctx_->Now();
    for (auto it = msgs.begin(); it != msgs.end(); ++it) {  // keys in order: oldest first
      auto o = OfferOf(it.key(), it.value());
      // An offer aged exactly 60000 ms is still open, at 60001 ms it is not. RemoveStale uses the
      // same limit, so an offer is not swept away while it can still be paired.
      if (!o || Member(claimed, it.key()).is_object() || now - o->ts > kOfferExpiryMs) continue;
      out.push_back(*o);
    }
    return out;
  };
  // Two rounds of reading: the first gets messages and claims, and from these the second derives
  // the chips paths of the users with open offers.
  ReadPaths(
      ctx_, {list, claims},
      [offers](const PathValues& v) {
        std::vector<std::string> paths;
        for (const auto& o : offers(v[0].value, v[1].value)) paths.push_back(sch::UserMember(o.uid, sch::user::kChips));
        return paths;
      },
      [self, room, claims, offers](const PathValues& v) {
        auto open = offers(v[0].value, v[1].value);
        std::vector<std::pair<Offer, Offer>> pairs;
        std::set<std::string> used;  // offers and users paired in this pass
        auto can_pay = [&](size_t i) {
          // A balance that is missing or not a whole number counts as 0. Every open offer has an
          // amount above 0, so such a user is not paired.
          return i + 2 < v.size() && AsInt(v[i + 2].value).value_or(0) >= open[i].amount;
        };
        for (size_t i = 0; i < open.size(); ++i) {
          // A user takes part in one pair per pass. Otherwise someone with 100 chips and two
          // offers of 100 would have the same chips counted for both.
          if (used.count(open[i].key) || used.count("u:" + open[i].uid) || !can_pay(i)) continue;
          // The oldest open offer picks the oldest later one that fits. With A (u1, 100), B (u2,
          // 200), C (u1, 100) and D (u3, 100), all of one mode and payable, A passes over B for
          // its amount and C for its user, and pairs with D. C is then skipped because u1 is used,
          // and B stays open.
          for (size_t j = i + 1; j < open.size(); ++j) {
            const Offer &a = open[i], &b = open[j];
            if (used.count(b.key) || used.count("u:" + b.uid) || b.uid == a.uid || b.amount != a.amount ||
                b.mode != a.mode || !can_pay(j))
              continue;
            used.insert({a.key, b.key, "u:" + a.uid, "u:" + b.uid});
            pairs.emplace_back(a, b);
            break;
          }
        }
        // The room leaves passing_ before Pass is called again; in the other order that call would
        // only note itself in again_ and nothing would run.
        auto finish_pass = [self, room] {
          self->passing_.erase(room);
          if (self->again_.erase(room)) self->Pass(room);
        };
        if (pairs.empty()) return finish_pass();
        // The claims of every pair, in one transaction; a pair one of whose offers is
        // claimed meanwhile (another instance) is left out.
        std::vector<std::pair<std::string, Json>> wanted;
        for (const auto& [a, b] : pairs) {
          // The table id comes from the older offer's key, so offer key "abc" gives table "tabc"
          // whenever the claim is finished.
          std::string rid = "t" + a.key;
          Json msg = {{S(chat::kTimestamp), self->ctx_->Now()},
                      {S(chat::kAmount), a.amount},
                      {S(chat::kGameMode), a.mode},
                      {S(chat::kType), chat::kAdminText},
                      {S(chat::kUid1), a.uid},
                      {S(chat::kUid2), b.uid},
                      {S(chat::kName1), a.name},
                      {S(chat::kName2), b.name},
                      {S(chat::kGameRoomId), rid},
                      {S(chat::kGameCode), GameOfRoom(room)},
                      {S(chat::kUserName), "ADMIN"}};
          // The message key is drawn once and stored with the whole message, so finishing the
          // claim again aims at the same path instead of posting a second message.
          Json claim = {{"r", rid}, {"k", self->ctx_->NewTid()}, {"m", msg}, {"o", Json::array({a.key, b.key})}};
          wanted.emplace_back(a.key + "/" + b.key, claim);
        }
        struct Got {
          std::mutex mu;
          std::vector<std::pair<std::string, Json>> claimed;
        };
        auto got = std::make_shared<Got>();
        self->ctx_->Ref(claims).RunTransaction(
            [wanted, got](const Json& cur) -> std::optional<Json> {
              std::lock_guard<std::mutex> lock(got->mu);
              // The store may run the body again when the node changed under it. Clearing first
              // leaves only the pairs of the latest run, so pairs from a discarded run are not
              // built.
              got->claimed.clear();
              Json next = cur.is_object() ? cur : Json::object();
              for (const auto& [keys, claim] : wanted) {
                const std::string a = claim["o"][0], b = claim["o"][1];
                // One claimed offer drops the whole pair; its partner stays unclaimed and can be
                // matched by a later pass.
                if (next.contains(a) || next.contains(b)) continue;
                next[a] = claim;
                next[b] = claim;
                got->claimed.emplace_back(a, claim);
              }
              // With no pair left to claim the transaction is given up, and nothing is written.
              if (got->claimed.empty()) return std::nullopt;
              return next;
            },
            [self, room, got, finish_pass](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
              // The outcome is handled through Post, which brings the work on passing_ and again_
              // back to the server's main thread.
              self->ctx_->Post([self, room, got, finish_pass, e, committed] {
                if (!self->ctx_->Alive()) return;
                if (committed && !e) {
                  std::vector<std::pair<std::string, Json>> claimed;
                  {
                    std::lock_guard<std::mutex> lock(got->mu);
                    claimed = got->claimed;
                  }
                  // The list has one entry per pair, under the older offer's key, so each pair
                  // claimed here is finished once by this pass.
                  for (const auto& [key, claim] : claimed) {
                    if (self->ctx_->CountCommit()) return;
                    self->Finish(room, key, claim);
                  }
                } else if (e && e.code != kv::db::Error::kAborted) {
                  self->ctx_->Log("offer claims in chat room " + room + " not written: " + e.message);
                }
                // The pass ends without waiting for the tables to be written. The claims are
                // already stored and keep these offers out of the next pass.
                finish_pass();
              });
            });
      });
}

// Works in a chain: table node, then admin message, then the done marks, each step started from
// the callback of the one before. It can be run repeatedly on the same claim.
void TableOffers::Finish(const std::string& room, const std::string& offer_key, const Json& claim) {
  auto rid = StringMember(claim, "r");
  auto key = StringMember(claim, "k");
  const Json& msg = Member(claim, "m");
  const Json& both = Member(claim, "o");
  // The table id and message key go straight into paths, so both must be safe keys. A malformed
  // claim gets no done mark, so each Rescan meets and logs it again.
  if (!rid || !SafeKey(*rid) || !key || !SafeKey(*key) || !msg.is_object() || !both.is_array() || both.size() != 2) {
    ctx_->Log("claim " + room + "/" + offer_key + " is malformed; left alone");
    return;
  }
  // The terms are taken from the message stored in the claim, not from the chat offers, so they
  // come out the same even if the offers are gone by then.
  TableTerms terms;
  terms.stake = IntMember(msg, S(chat::kAmount)).value_or(0);
  terms.tokens_to_win = static_cast<int>(IntMember(msg, S(chat::kGameMode)).value_or(4));
  terms.game = IntMember(msg, S(chat::kGameCode)).value_or(0) == 1 ? 1 : 0;
  terms.seats = 2;
  terms.allowed = {StringMember(msg, S(chat::kUid1)).value_or(""), StringMember(msg, S(chat::kUid2)).value_or("")};
  Json node = {{S(sch::room::kId), *rid},
               {S(sch::room::kSeats), 2},
               {S(sch::room::kPlay), 0},
               {S(sch::room::kStarted), false},
               {S(sch::room::kCreatedAt), ctx_->Now()},
               {S(sch::table::kTerms), terms.ToJson()}};
  auto self = shared_from_this();
  std::string msg_path = sch::ChatMessagesPath(room) + "/" + *key;
  std::string claims = S(sch::kOfferClaims) + "/" + room;
  std::vector<std::string> offers{both[0].is_string() ? both[0].get<std::string>() : "",
                                  both[1].is_string() ? both[1].get<std::string>() : ""};
  auto create_if_absent = [](Json value) {
    return [value](const Json& cur) -> std::optional<Json> {
      // Giving up the transaction leaves the existing node as it is, so a table where play has
      // begun is not reset by a repeated Finish.
      if (!cur.is_null()) return std::nullopt;
      return value;
    };
  };
  // A table whose node went away (cleaned up) is not made again: the claim's d is set first
  // only after both writes, so a restart redoes only what is missing.
  ctx_->Ref(sch::PrivateRoomPath(*rid))
      .RunTransaction(create_if_absent(node), [self, msg_path, msg, claims, offers, rid, room, create_if_absent](
                                                  const kv::db::Error& e, bool, const kv::db::DataSnapshot&) {
        // An abort means the node was already there and counts as done. After any other error the
        // chain stops with the claim unmarked, which leaves it to a later Rescan.
        if (e && e.code != kv::db::Error::kAborted) return;
        self->ctx_->Ref(msg_path).RunTransaction(
            create_if_absent(msg), [self, claims, offers, rid, room, msg](const kv::db::Error& e2, bool,
                                                                          const kv::db::DataSnapshot&) {
              if (e2 && e2.code != kv::db::Error::kAborted) return;
              // Both offers' claims are marked in one update; a mark on only one would make Rescan
              // finish the pair again through the other.
              Json done = Json::object();
              for (const auto& k : offers)
                if (SafeKey(k)) done[claims + "/" + k + "/d"] = true;
              self->ctx_->Ref("").UpdateChildren(done);
              self->ctx_->Post([self, rid, room, msg] {
                self->ctx_->Log("chat room " + room + ": offers of " + StringMember(msg, "uid1").value_or("") + " and " +
                                StringMember(msg, "uid2").value_or("") + " paired into table " + *rid + ", stake " +
                                std::to_string(IntMember(msg, "amount").value_or(0)));
              });
            });
      });
}

void TableOffers::Tick() {
  int64_t now = ctx_->Now();
  // next_sweep_ms_ starts at 0, so the first call sweeps. After a sweep at 12000 the next comes
  // with the first call at 17000 or later.
  if (now < next_sweep_ms_) return;
  next_sweep_ms_ = now + 5000;
  RemoveStale();
}

void TableOffers::RemoveStale() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {S(sch::kChatRooms), S(sch::kOfferClaims)}, [self](const PathValues& v) {
    const Json& chats = v[0].value;
    if (!chats.is_object()) return;
    int64_t now = self->ctx_->Now();
    Json gone = Json::object();
    for (auto r = chats.begin(); r != chats.end(); ++r) {
      if (!TableRoom(r.key())) continue;
      const Json& msgs = Member(r.value(), S(chat::kMessages));
      if (!msgs.is_object()) continue;
      const Json& claimed = Member(v[1].value, r.key());
      for (auto m = msgs.begin(); m != msgs.end(); ++m) {
        auto o = OfferOf(m.key(), m.value());
        // OfferOf yields nothing for admin messages and ordinary chat text, so these stay whatever
        // their age, as do claimed offers.
        if (o && !Member(claimed, m.key()).is_object() && now - o->ts > kOfferExpiryMs)
          gone[sch::ChatMessagesPath(r.key()) + "/" + m.key()] = nullptr;
      }
    }
    // The update starts at the root of the store, where a null value deletes its path, so all
    // rooms are swept in one write. With nothing stale there is no write.
    if (gone.empty()) return;
    self->ctx_->Log("removed " + std::to_string(gone.size()) + " stale table offers");
    self->ctx_->Ref("").UpdateChildren(gone);
  });
}

}  // namespace kv::server
