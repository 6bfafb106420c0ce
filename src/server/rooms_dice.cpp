// Dice chunks issued into the room node, and the archive of the rolls and moves the
// phones replay.
#include "server/rooms.h"

#include <atomic>

#include "match/core/ludo_records.h"
#include "platform/schema.h"
#include "server/dice.h"
#include "server/rooms_internal.h"
#include "spin/draw.h"

namespace kv::server {

using namespace rooms_internal;

void Rooms::EnsureDice(Room& r) {
  if (r.status != RoomStatus::kActive) return;
  for (size_t f = 0; f < 2; ++f) {
    if (r.dice_writing[f]) continue;
    auto chunk = dice::NextChunk(r.dice_len[f], r.max_roll[f], ctx_->settings().dice_chunk_size);
    if (!chunk) continue;
    auto faces = r.dice_seed.empty() ? dice::SecureFaces(static_cast<size_t>(chunk->size))
                                     : spin::DiceFaces(r.dice_seed, static_cast<int>(f), chunk->key, chunk->size);
    if (faces.empty()) {
      ctx_->Log("secure generator failed; dice chunk of room " + r.path + " postponed");
      continue;
    }
    r.dice_writing[f] = true;
    std::string path = r.path;
    int64_t key = chunk->key;
    Json list = faces;
    auto self = shared_from_this();
    ctx_->Ref(r.path + "/dm/" + std::to_string(f) + "/" + std::to_string(key))
        .RunTransaction(
            [list](const Json& cur) -> std::optional<Json> {
              if (!cur.is_null()) return std::nullopt;  // never rewrite faces already issued
              return list;
            },
            [self, path, f, key](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& s) {
              Json stored = s.Value();
              self->ctx_->Post([self, path, f, key, e, committed, stored] {
                auto it = self->rooms_.find(path);
                if (it == self->rooms_.end()) return;
                Room& room = it->second;
                room.dice_writing[f] = false;
                if (!committed && e.code != kv::db::Error::kAborted) {
                  self->ctx_->Log("dice chunk " + std::to_string(key) + " of room " + path + " not written: " + e.message);
                  return;
                }
                if (!stored.is_array() || key != room.dice_len[f]) return;
                for (const auto& v : stored) room.dice[f].push_back(static_cast<int>(AsInt(v).value_or(0)));
                room.dice_len[f] += static_cast<int64_t>(stored.size());
                self->EnsureDice(room);
              });
            });
  }
}

void Rooms::RevealDice(const Room& r) {
  if (r.dice_seed.empty()) return;
  std::string path = r.path, key = r.key, seed = r.dice_seed;
  auto ctx = ctx_;
  // Shown once: a seed already there is left as it is. The room's record notes the
  // reveal (rv), so an instance that stopped before it reveals it at the next start.
  auto found = std::make_shared<std::atomic<bool>>(false);
  ctx_->Ref(path + "/" + std::string(schema::room::kDiceSeed))
      .RunTransaction(
          [seed, found](const Json& cur) -> std::optional<Json> {
            found->store(!cur.is_null());
            if (!cur.is_null()) return std::nullopt;
            return Json(seed);
          },
          [ctx, path, key, seed, found](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& s) {
            Json shown = s.Value();
            ctx->Post([ctx, path, key, seed, found, e, committed, shown] {
              if (!committed && !(e.code == kv::db::Error::kAborted && found->load())) {
                ctx->Log("dice seed of room " + path + " not revealed: " + e.message);
                return;
              }
              if (!committed && shown != Json(seed))
                ctx->Log("room " + path + " shows a dice seed that is not its own; left for the operator");
              if (committed) ctx->Log("dice seed of room " + path + " revealed");
              ctx->Ref("srv/rooms/" + key + "/rv").SetValue(1);
            });
          });
}

void Rooms::OnRoll(Room& r, int seat, int n, const Json& face, bool seen_by_phones) {
  if (seat >= r.seats) return;
  auto f = AsInt(face);
  if (!f || *f < 1 || *f > 6) {
    ctx_->Log("room " + r.path + ": roll " + std::to_string(n) + " of " + kColours[seat] + " is not a face 1-6; ignored");
    return;
  }
  auto& rolls = r.rolls[static_cast<size_t>(seat)];
  auto it = rolls.find(n);
  if (it != rolls.end()) {
    if (it->second != *f)
      ctx_->Log("room " + r.path + ": " + kColours[seat] + " rewrote roll " + std::to_string(n) + "; first record kept");
    return;  // nothing new: not activity either
  }
  // The other phones replay a seat's rolls from its dRl; a face only in all/<n> is one
  // they never saw, so the replay must not see it either.
  if (!seen_by_phones) return;
  rolls[n] = static_cast<int>(*f);
  ctx_->Ref("srv/arch/" + r.key).UpdateChildren({{std::string(kCodes[seat]) + "/r/" + std::to_string(n), *f}});
  r.last_write[static_cast<size_t>(seat)] = ctx_->Now();
  size_t flag = static_cast<size_t>(FlagOf(seat));
  // A counter beyond the issued list is no roll of it: it moves the list on by one
  // chunk at most, never by as many as the counter names.
  r.max_roll[flag] = std::max<int64_t>(r.max_roll[flag], std::min<int64_t>(n, r.dice_len[flag] - 1));
  EnsureDice(r);
  ListForfeits(r);
}

void Rooms::OnMoves(Room& r, int seat, const Json& mvt) {
  if (seat >= r.seats) return;
  auto& moves = r.moves[static_cast<size_t>(seat)];
  Json update = Json::object();
  // read exactly as the phones read it (canonical counter keys, int-range values)
  auto parsed = ludo::ParseRecordMap(mvt.dump());
  if (!parsed) return;
  for (auto& [n, t] : *parsed) {
    auto it = moves.find(n);
    if (it == moves.end()) {
      moves[n] = t;
      update[std::string(kCodes[seat]) + "/m/" + std::to_string(n)] = t;
    } else if (it->second != t) {
      ctx_->Log("room " + r.path + ": " + kColours[seat] + " rewrote move " + std::to_string(n) + "; first record kept");
    }
  }
  if (update.empty()) return;  // nothing new: not activity either
  ctx_->Ref("srv/arch/" + r.key).UpdateChildren(update);
  r.last_write[static_cast<size_t>(seat)] = ctx_->Now();
  ListForfeits(r);
}

}  // namespace kv::server
