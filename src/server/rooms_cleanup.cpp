// Left-over stakes given back, old rooms and wait-list entries removed.
#include "server/rooms.h"

#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/user_tx.h"

namespace kv::server {

void Rooms::SweepStakes() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {"srv/hs"}, [self](const PathValues& v) {
    const Json& hs = v[0].value;
    if (!hs.is_object()) return;
    int64_t now = self->ctx_->Now();
    int64_t limit = int64_t{self->ctx_->settings().stake_refund_after_s} * 1000;
    for (auto it = hs.begin(); it != hs.end(); ++it) {
      std::string tid = it.key();
      auto uid = StringMember(it.value(), "u");
      auto t = IntMember(it.value(), "t");
      if (!uid || !SafeKey(*uid) || !t || now - *t < limit || self->refunding_.count(tid)) continue;
      self->refunding_.insert(tid);
      ReadPaths(self->ctx_, {"cash_users/" + *uid + "/sv/stk/" + tid}, [self, tid, uid = *uid](const PathValues& s) {
        const Json& stk = s[0].value;
        if (s[0].failed || StringMember(stk, "st").value_or("") != ledger::kHeld) {
          self->refunding_.erase(tid);
          return;
        }
        ReturnStakeInLedger(self->ctx_, uid, tid, StringMember(stk, "g").value_or(""),
                            "stake left over: its room never started", [self, tid, uid](const ledger_sql::Answer& a) {
                              self->refunding_.erase(tid);
                              if (a.accepted && !a.duplicate)
                                self->ctx_->Log("stake " + tid + " of " + uid + " given back: its room never started");
                            },
                            [self, tid] { self->refunding_.erase(tid); });
      });
    }
  });
}

void Rooms::Cleanup() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {"cash_pb", "srv/rooms", "waitTime"}, [self](const PathValues& v) {
    const Json& pools = v[0].value;
    const Json& known = v[1].value;
    int64_t wait = AsInt(v[2].value).value_or(30);
    if (!pools.is_object()) return;
    // the server records by the path of the room they belong to, with their keys
    std::map<std::string, std::pair<std::string, const Json*>> records;
    if (known.is_object()) {
      for (auto it = known.begin(); it != known.end(); ++it) {
        auto path = RecordRoomPath(it.key(), it.value());
        if (!path) continue;
        auto& rec = records[*path];
        if (!rec.second || it.key() == RoomKeyOfPath(*path)) rec = {it.key(), &it.value()};
      }
    }
    int64_t now = self->ctx_->Now();
    int64_t unjoinable_ms = (wait + 60) * 1000;
    int64_t done_ms = int64_t{self->ctx_->settings().room_cleanup_after_s} * 1000;
    Json update = Json::object();
    for (auto p = pools.begin(); p != pools.end(); ++p) {
      if (!p.value().is_object()) continue;
      for (auto f = p.value().begin(); f != p.value().end(); ++f) {
        std::string base = "cash_pb/" + p.key() + "/" + f.key();
        const Json& rooms = Member(f.value(), "room");
        // wList keys are counters, so the store may hand the node back as a list.
        std::vector<std::pair<std::string, Json>> entries;
        const Json& wl = Member(f.value(), "wList");
        if (wl.is_object()) {
          for (auto w = wl.begin(); w != wl.end(); ++w) entries.emplace_back(w.key(), w.value());
        } else if (wl.is_array()) {
          for (size_t i = 0; i < wl.size(); ++i)
            if (!wl[i].is_null()) entries.emplace_back(std::to_string(i), wl[i]);
        }
        // The counter's group: its later players read the group's entry to find the
        // room, and skip a room too old, full or started by drawing a new counter value.
        // Without the entry they find nothing and their search ends, so the entry and its
        // room stay while the counter is inside the group.
        std::string held_entry, held_room;
        int group = p.key() == "two" ? 2 : p.key() == "four" ? 4 : 0;
        auto ctr = IntMember(Member(f.value(), "match"), "ctr");
        if (group > 0 && ctr && *ctr >= 0) held_entry = std::to_string(*ctr - *ctr % group);
        for (auto& [wkey, value] : entries)
          if (wkey == held_entry && value.is_string()) held_room = value.get<std::string>();
        std::set<std::string> gone;
        if (rooms.is_object()) {
          for (auto r = rooms.begin(); r != rooms.end(); ++r) {
            std::string path = base + "/room/" + r.key();
            if (r.key() == held_room) continue;
            auto rec = records.find(path);
            Json srv = rec == records.end() ? Json() : *rec->second.second;
            bool started = Member(r.value(), "game_started") == Json(true);
            bool remove = false;
            if (srv.is_object()) {
              RoomStatus st = StoredRoomStatus(srv).value_or(RoomStatus::kActive);
              auto end = IntMember(srv, "end");
              remove = st != RoomStatus::kActive && end && now - *end > done_ms;
              // A room whose seed is not shown yet, or whose paid match is not counted,
              // is finished first and removed by a later cleanup.
              bool unrevealed = Member(srv, "ds").is_string() && !Member(srv, "rv").is_number();
              bool uncounted = st == RoomStatus::kWon && Member(Member(srv, "pay"), "fee").is_number() &&
                               !Member(srv, "cm").is_number();
              if (remove && (unrevealed || uncounted)) {
                remove = false;
                auto m = self->rooms_.find(path);
                if (m == self->rooms_.end()) {
                  self->WithRoom(path, [](Room*) {});
                } else {
                  if (unrevealed) self->RevealDice(m->second);
                  if (uncounted) self->CountMatch(path);
                }
              }
            } else if (!started) {
              auto created = IntMember(r.value(), "createdAt");
              if (!created) {
                // kept when already there: the first time this room was seen
                created = self->first_seen_.try_emplace(path, now).first->second;
              }
              remove = now - *created > unjoinable_ms;
            }
            if (remove) {
              if (srv.is_object()) self->rooms_.erase(path);
              gone.insert(r.key());
              update[path] = nullptr;
              if (srv.is_object()) update["srv/arch/" + rec->second.first] = nullptr;
              self->first_seen_.erase(path);
            }
          }
        }
        for (auto& [wkey, value] : entries) {
          if (wkey == held_entry) continue;
          std::string rid = value.is_string() ? value.get<std::string>() : "";
          const Json& room = Member(rooms, rid);
          // the entry and its room are written in one update, so an entry
          // without its room is left over
          bool joinable = room.is_object() && !gone.count(rid) && Member(room, "game_started") != Json(true);
          if (joinable) {
            auto created = IntMember(room, "createdAt");
            if (created && now - *created > wait * 1000) joinable = false;
          }
          if (!joinable) update[base + "/wList/" + wkey] = nullptr;
        }
      }
    }
    if (update.empty()) return;
    self->ctx_->Log("cleanup removes " + std::to_string(update.size()) + " old room and wait-list records");
    self->ctx_->Ref("").UpdateChildren(update, [self](const kv::db::Error& err) {
      if (err) self->ctx_->Log("cleanup failed: " + err.message);
    });
  });
}

}  // namespace kv::server
