// What a previous instance left unfinished, taken up at start.
#include "server/rooms.h"

#include "server/reads.h"
#include "server/room_key.h"

namespace kv::server {

void Rooms::Rescan(std::function<void()> done) {
  auto self = shared_from_this();
  ReadPaths(ctx_, {"srv/rooms", "cash_pb"}, [self, done](const PathValues& v) {
    const Json& known = v[0].value;
    const Json& pools = v[1].value;
    std::set<std::string> registered;  // room paths with a record
    // Rooms over for longer than this have their nodes removed by the cleanup, which
    // finishes what is left of them first.
    int64_t now = self->ctx_->Now();
    int64_t done_ms = int64_t{self->ctx_->settings().room_cleanup_after_s} * 1000;
    if (known.is_object()) {
      for (auto it = known.begin(); it != known.end(); ++it) {
        auto path = RecordRoomPath(it.key(), it.value());
        if (!path) continue;
        registered.insert(*path);
        std::optional<RoomStatus> st = StoredRoomStatus(it.value());
        bool unfinished_pay = st == RoomStatus::kWon && !Member(Member(it.value(), "pay"), "fee").is_number();
        auto end = IntMember(it.value(), "end");
        bool recent = end && now - *end <= done_ms;
        // paid, and not yet counted for the spin score
        bool uncounted = recent && st == RoomStatus::kWon && !unfinished_pay && !Member(it.value(), "cm").is_number();
        // over, and its dice seed not yet shown
        bool unrevealed = recent && st && st != RoomStatus::kActive && Member(it.value(), "ds").is_string() &&
                          !Member(it.value(), "rv").is_number();
        if (st == RoomStatus::kActive || st == RoomStatus::kCalledOff || unfinished_pay || uncounted || unrevealed)
          self->WithRoom(*path, [](Room*) {});
      }
    }
    // Started public rooms no instance registered (started while none was running).
    if (pools.is_object()) {
      for (auto p = pools.begin(); p != pools.end(); ++p) {
        if (!p.value().is_object()) continue;
        for (auto f = p.value().begin(); f != p.value().end(); ++f) {
          const Json& rooms = Member(f.value(), "room");
          if (!rooms.is_object()) continue;
          for (auto r = rooms.begin(); r != rooms.end(); ++r) {
            std::string path = "cash_pb/" + p.key() + "/" + f.key() + "/room/" + r.key();
            if (registered.count(path)) continue;
            if (Member(r.value(), "game_started") != Json(true)) continue;
            self->OnStarted(path, Json(true));
          }
        }
      }
    }
    if (done) done();
  });
}

}  // namespace kv::server
