// A paid match counted for its seats: the running score each seat's play earned, taken
// from the replay of the archived records rather than from what the phones wrote to st.
#include "server/rooms.h"

#include "match/core/ludo_score.h"
#include "server/reads.h"
#include "server/rooms_internal.h"
#include "server/spins.h"
#include "server/util.h"

namespace kv::server {

using namespace rooms_internal;

void Rooms::CountMatch(const std::string& path) {
  auto it = rooms_.find(path);
  if (it == rooms_.end()) return;
  auto self = shared_from_this();
  ReadPaths(ctx_, {path + "/game_play/lv"}, [self, path](const PathValues& v) {
    auto it = self->rooms_.find(path);
    if (it == self->rooms_.end()) return;
    const Room& r = it->second;
    if (v[0].failed) return self->ctx_->Log("room " + path + ": leave records unreadable; match not counted");
    ludo::ByColour<bool> walked{};
    if (v[0].value.is_object())
      for (const auto& c : v[0].value) {
        int seat = c.is_string() ? SeatOfColour(c.get<std::string>()) : -1;
        if (seat >= 0 && seat < r.seats && r.uids[static_cast<size_t>(seat)] != r.pay_uid)
          walked[static_cast<size_t>(seat)] = true;
      }
    auto rep = self->Replay(r, true);
    auto points = ludo::MatchScoreChanges(rep.events, walked);
    // Once every seat has it, the room's record notes it (cm); until then each start
    // counts the room again (the seats' markers keep that from counting twice).
    struct Tally {
      int waiting = 0;
      bool all = true;
    };
    auto tally = std::make_shared<Tally>();
    // A seat whose id is no user key can never be counted: it does not hold the mark back.
    for (int i = 0; i < r.seats; ++i)
      if (SafeKey(r.uids[static_cast<size_t>(i)])) ++tally->waiting;
    std::string key = r.key;
    auto ctx = self->ctx_;
    auto seat_done = [ctx, tally, path, key](bool counted) {
      tally->all = tally->all && counted;
      if (--tally->waiting > 0) return;
      if (!tally->all) return ctx->Log("room " + path + ": match not counted for every seat; counted again later");
      ctx->Ref("srv/rooms/" + key + "/cm").SetValue(1);
    };
    if (tally->waiting == 0) {
      ctx->Ref("srv/rooms/" + key + "/cm").SetValue(1);
      return;
    }
    for (int i = 0; i < r.seats; ++i) {
      const std::string& uid = r.uids[static_cast<size_t>(i)];
      if (SafeKey(uid)) CountMatchPlayed(self->ctx_, uid, r.key, points[static_cast<size_t>(i)], seat_done);
    }
  });
}

}  // namespace kv::server
