/*
 * Keeps a record of the running match on disk and decides from it whether the user goes back into
 * that match or to the lobby. Saving turns the match context into JSON and swaps it in for the old
 * record; loading parses it strictly and deletes what does not pass. ReturnToMatchOrLobby then
 * reads the server's clock offset and the room node, has the room judged, and either restores the
 * context for the Ludo scene or clears the record and tells the user why. The record's keys are
 * shared by the writer and the parser, so they must change together.
 */
#include "match/match_return.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"

namespace kv::match {

using Json = nlohmann::json;

namespace {

void LogLine(App& app, const std::string& line) { app.engine().Log(line); }

Json PlayerJson(const LudoPlayer& p) { return Json(ToJson(p)); }

// The seat colours a departure list names (an object of keys, or a list with gaps).
std::vector<std::string> DepartureColours(const Json& v) {
  // Iterating a JSON object yields its values, so both forms are read alike. Gaps in a list arrive
  // as null and are skipped by the text test.
  std::vector<std::string> out;
  if (!v.is_object() && !v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The result points into j, so it is valid only while j lives unchanged. A non-object gives
// nullptr, which lets callers probe nested nodes without checking first.
const Json* RecordMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::string MatchReturnPath(App& app) { return app.DataRoot() + "/persistent/" + kMatchReturnFile; }

// The players are written red, green, yellow, blue, and ParseMatchReturn assigns them back by
// position through kSeatColours, so the two orders must agree. The running score and the resume
// fields are not stored.
Json MatchReturnJson(const MatchContext& c) {
  return Json{{"kind", "ludo"},
              {"uid", c.myPlayerInfo.userId},
              {"room", c.gameRoomId},
              {"pub", c.isPublicGame},
              {"pool", c.publicGamePath},
              {"pvt", c.pvtRoomRef},
              {"seats", c.howManyPlayers},
              {"wait", c.constWait},
              {"showWt", c.shouldWaitForPlayers},
              {"fee", c.gameEntryFee},
              {"tokens", c.tokenReqToWin},
              {"host", c.isHost},
              {"txn", c.walletTxnID},
              {"me", PlayerJson(c.myPlayerInfo)},
              {"players",
               Json::array({PlayerJson(c.redPlayerInfo), PlayerJson(c.greenPlayerInfo), PlayerJson(c.yellowPlayerInfo),
                            PlayerJson(c.bluePlayerInfo)})}};
}

// Accepts a record whole or not at all: each failure returns nullopt, so a half-filled context
// never leaves here. The reason goes to why, which may be null.
std::optional<MatchReturn> ParseMatchReturn(const Json& j, std::string* why) {
  auto fail = [&](const std::string& w) -> std::optional<MatchReturn> {
    if (why) *why = w;
    return std::nullopt;
  };
  if (!j.is_object()) return fail("not an object");
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto integer = [&](const char* k) -> std::optional<int> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    int64_t v = it->get<int64_t>();
    // The bounds keep the cast to int from overflowing. A value such as 3000000000 counts as
    // missing and fails the whole record.
    if (v < -1000000000 || v > 1000000000) return std::nullopt;
    return static_cast<int>(v);
  };
  auto boolean = [&](const char* k) -> std::optional<bool> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  MatchReturn r;
  auto kind = text("kind");
  if (!kind || *kind != "ludo") return fail("not a Ludo match");
  auto uid = text("uid"), room = text("room"), pool = text("pool"), pvt = text("pvt"), txn = text("txn");
  auto seats = integer("seats"), wait = integer("wait"), fee = integer("fee"), tokens = integer("tokens");
  auto pub = boolean("pub"), showWt = boolean("showWt"), host = boolean("host");
  if (!uid || !room || !pool || !pvt || !txn || !seats || !wait || !fee || !tokens || !pub || !showWt || !host)
    return fail("a member is missing or of the wrong type");
  if (uid->empty() || room->empty()) return fail("no user or room");
  // The room id is one path segment.
  if (room->find('/') != std::string::npos || *room == "." || *room == "..") return fail("room id is not one segment");
  if (*seats < 2 || *seats > 4) return fail("seat count out of range");
  MatchContext& c = r.context;
  r.uid = *uid;
  c.gameRoomId = *room;
  c.isPublicGame = *pub;
  c.publicGamePath = *pool;
  c.pvtRoomRef = *pvt;
  c.howManyPlayers = *seats;
  c.constWait = *wait;
  c.shouldWaitForPlayers = *showWt;
  c.gameEntryFee = *fee;
  c.tokenReqToWin = *tokens;
  c.isHost = *host;
  c.walletTxnID = *txn;
  auto me = j.find("me");
  auto players = j.find("players");
  if (me == j.end() || !FromJson(*me, c.myPlayerInfo)) return fail("no own seat record");
  if (players == j.end() || !players->is_array() || players->size() != 4) return fail("no seat records");
  // PlayerInfo points into c, so each seat record is filled in place. Text members missing from a
  // seat stay empty and do not fail the parse.
  for (size_t i = 0; i < 4; ++i)
    if (!FromJson((*players)[i], *c.PlayerInfo(ludo::kSeatColours[i]))) return fail("a seat record is not an object");
  if (c.myPlayerInfo.userId != r.uid) return fail("own seat record of another user");
  // JudgeReturn uses this colour's index to look up the seat, so a record whose colour is
  // unreadable or unused at this seat count must not get through.
  ludo::Colour own = c.LocalColour();
  if (own == ludo::Colour::None || !ludo::SeatsInPlay(c.howManyPlayers).contains(own))
    return fail("own seat colour not in play");
  return r;
}

// Writes the whole text to a temporary file and only then renames it over the real one, so a
// failed write leaves the earlier record in place and a reader does not meet a half-written one.
bool SaveMatchReturn(App& app, const MatchContext& ctx) {
  std::error_code ec;
  std::filesystem::create_directories(app.DataRoot() + "/persistent", ec);
  const std::string path = MatchReturnPath(app);
  const std::string tmp = path + ".tmp";
  const std::string text = MatchReturnJson(ctx).dump();
  // A leftover temporary file would make the O_EXCL open below fail.
  std::filesystem::remove(tmp, ec);
  // Owner-only from its creation: it names the user, the room and the stake's transaction.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogLine(app, "match return: could not store the record");
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked: after 400 of 600, the next round sends the remaining
  // 200 from offset 400. A call interrupted by a signal is repeated; another error ends the loop
  // with done short of the size.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done < text.size()) {
    std::filesystem::remove(tmp, ec);
    LogLine(app, "match return: could not store the record");
    return false;
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    LogLine(app, "match return: could not store the record: " + ec.message());
    return false;
  }
  return true;
}

std::optional<MatchReturn> LoadMatchReturn(App& app) {
  const std::string path = MatchReturnPath(app);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, malformed or empty text gives a discarded value instead of
  // throwing, and why keeps its "not JSON" default. A rejected record is deleted so that the next
  // start does not meet it again.
  Json j = Json::parse(text.str(), nullptr, false);
  std::string why = "not JSON";
  std::optional<MatchReturn> r = j.is_discarded() ? std::nullopt : ParseMatchReturn(j, &why);
  if (!r) {
    LogLine(app, "match return: stored record dropped: " + why);
    ClearMatchReturn(app);
  }
  return r;
}

void ClearMatchReturn(App& app) {
  std::error_code ec;
  // Removing a file that does not exist is not an error, so this may be called without a record.
  std::filesystem::remove(MatchReturnPath(app), ec);
}

// The order of the tests sets the answer when several apply. A play node with the cancelled mark
// at 1 and a winner is CalledOff, and a seat that has left gets SeatGone even if the match has
// since ended.
ReturnVerdict JudgeReturn(const MatchReturn& r, const Json& room) {
  if (!room.is_object()) return ReturnVerdict::NoRoom;
  const MatchContext& c = r.context;
  // The seat must still be this user's.
  const Json* players = RecordMember(room, schema::room::kPlayers);
  ludo::Colour own = c.LocalColour();
  size_t idx = static_cast<size_t>(ludo::Index(own));
  // The seat is found by position, the colour's index in the room's list. A seat without a user id
  // reads as empty text, which cannot equal the stored uid because the parser refuses an empty
  // one.
  if (!players || !players->is_array() || idx >= players->size() || !(*players)[idx].is_object() ||
      (*players)[idx].value(std::string(schema::player::kUserId), std::string()) != r.uid)
    return ReturnVerdict::NoRoom;
  const Json* started = RecordMember(room, schema::room::kStarted);
  // Only the boolean true counts as started; a number 1 or the text "true" does not.
  if (!started || *started != Json(true)) return ReturnVerdict::NotStarted;
  const Json* play = RecordMember(room, schema::room::kPlay);
  // A started room without a play node has nothing that rules the seat out, so it can be resumed.
  if (!play || !play->is_object()) return ReturnVerdict::Resume;
  if (const Json* e = RecordMember(*play, schema::play::kCancelled); e && e->is_number_integer() && e->get<int64_t>() == 1)
    return ReturnVerdict::CalledOff;
  const std::string colour(ludo::ColourText(own));
  if (const Json* gone = RecordMember(*play, schema::play::kDepartures))
    for (const auto& g : DepartureColours(*gone))
      if (g == colour) return ReturnVerdict::SeatGone;
  if (const Json* win = RecordMember(*play, schema::play::kWinner); win && win->is_string()) return ReturnVerdict::Ended;
  return ReturnVerdict::Resume;
}

// Verdicts without a case of their own, NoRoom and Resume, give empty text, which the caller takes
// as nothing to show. The winner is read from the room again because the verdict does not carry
// it.
std::string ReturnMessage(ReturnVerdict v, const MatchReturn& r, const Json& room) {
  switch (v) {
    case ReturnVerdict::CalledOff:
      return "The match was called off while you were away. Your stake has been returned.";
    case ReturnVerdict::SeatGone:
      return "Your turn time ran out while you were away. Your stake stays in the match's pot.";
    case ReturnVerdict::Ended: {
      std::string winner;
      if (const Json* play = RecordMember(room, schema::room::kPlay))
        if (const Json* w = RecordMember(*play, schema::play::kWinner); w && w->is_string()) winner = w->get<std::string>();
      if (winner == r.context.myPlayerInfo.assignedColor) return "The match ended while you were away. You won it.";
      return "The match ended while you were away. " + winner + " won the pot.";
    }
    case ReturnVerdict::NotStarted:
      return "The match did not start while you were away.";
    default:
      return "";
  }
}

// Without a usable record or database, go runs at once on the calling thread. Otherwise two reads
// run one after the other, and the verdict, the context changes and go happen inside the closure
// handed to post. app is captured by reference and must outlive both reads.
void ReturnToMatchOrLobby(App& app, const std::string& uid, std::function<void(std::function<void()>)> post,
                          std::function<void(const std::string& scene)> go) {
  std::optional<MatchReturn> stored = LoadMatchReturn(app);
  db::Database* database = app.Find<db::Database>();
  if (!stored || !database) {
    go("Main Menu");
    return;
  }
  if (stored->uid != uid) {
    LogLine(app, "match return: stored record of another user dropped");
    ClearMatchReturn(app);
    go("Main Menu");
    return;
  }
  // The record is shared because it has to outlive this call and is used by both callbacks and the
  // posted closure.
  auto record = std::make_shared<MatchReturn>(std::move(*stored));
  db::Database db = *database;
  const std::string offsetPath = schema::Join(schema::kServerInfo, schema::info::kServerTimeOffset);
  // Both continuations run on a worker: they only start the next read or post.
  db.Ref(offsetPath).GetValue([db, record, post, go, &app](const db::Error& oe, const db::DataSnapshot& os) mutable {
    int64_t offset = 0;
    // If the offset cannot be read it stays 0, and the read time below is then the device's own
    // clock. With an offset of -2500, a local 1000000 becomes 997500.
    if (!oe && os.Value().is_number_integer()) offset = os.Value().get<int64_t>();
    db.Ref(record->context.RoomNodePath())
        .GetValue([record, post, go, offset, &app](const db::Error& e, const db::DataSnapshot& s) {
          // The room and error text are copied out here because the posted closure may run after
          // this callback's arguments are gone.
          Json room = e ? Json() : s.Value();
          bool failed = static_cast<bool>(e);
          std::string error = failed ? e.message : "";
          post([record, go, offset, room = std::move(room), failed, error, &app] {
            if (failed) {
              // Not known now: the record stays for the next start.
              LogLine(app, "match return: room not read (" + error + "); the lobby opens");
              go("Main Menu");
              return;
            }
            ReturnVerdict v = JudgeReturn(*record, room);
            if (v != ReturnVerdict::Resume) {
              LogLine(app, "match return: no way back into room " + record->context.gameRoomId);
              ClearMatchReturn(app);
              std::string msg = ReturnMessage(v, *record, room);
              MatchContext& c = Context(app);
              c.gameRoomId = "";
              if (!msg.empty()) {
                c.showGameLeftReasonMessage = v == ReturnVerdict::SeatGone || v == ReturnVerdict::CalledOff;
                // A toast that throws is only logged, so the user still reaches the lobby.
                try {
                  host::NativePluginManager::Instance(app).ShowToast(msg);
                } catch (const std::exception& ex) {
                  LogLine(app, std::string("toast not shown: ") + ex.what());
                }
                LogLine(app, "match return: " + msg);
              }
              go("Main Menu");
              return;
            }
            MatchContext& c = Context(app);
            // The assignment below replaces the whole context, and the record holds no score, so
            // the current one is carried across it.
            double score = c.playerScore;
            c = record->context;
            c.playerScore = score;
            // These fields must be set after the assignment, which would reset them, and before
            // go, since the Ludo scene rebuilds the board from them. The stored record is left on
            // disk on this path.
            c.resumeMatch = true;
            c.resumeRoom = room;
            c.resumeReadMs = app.NowMs() + offset;
            LogLine(app, "match return: back into room " + c.gameRoomId + " as " + c.myPlayerInfo.assignedColor);
            go("Ludo");
          });
        });
  });
}

}  // namespace kv::match
