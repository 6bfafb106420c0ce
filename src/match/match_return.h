#pragma once
// The way back into a match after the phone restarts or loses its connection.
//
// While a Ludo match is in play the phone keeps a return record in its persistent folder
// ("<DataRoot>/persistent/match_return.json", owner-only): what the lobby handed to the
// match screen (room path, seat colour, stake, players, tokens to win, turn limit, the
// stake's transaction) and the match kind. The match screen writes it when it starts and
// removes it when it hands back to the lobby; a phone switched off mid-match keeps it.
//
// On the next start, after the stored sign-in, ReturnToMatchOrLobby reads the room once:
// a match still in play (not called off, no winner, the seat not listed as gone) is opened
// again with the match context filled from the record and `resumeMatch` set; the screen
// then rebuilds its board from the room's records (GameScript). Anything else clears the
// record and opens the lobby, with a toast saying what happened to the stake when the
// match ended or the seat was put out while the phone was away.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "match/core/ludo_arrays.h"
#include "match/match_context.h"

namespace kv {
class App;
}

namespace kv::match {

inline constexpr const char* kMatchReturnFile = "match_return.json";

struct MatchReturn {
  std::string kind = "ludo";
  std::string uid;  // the signed-in user whose seat it is
  MatchContext context;
};

std::string MatchReturnPath(App& app);
// Writes the record for the context the match screen runs with (owner-only, replaced
// atomically). False (logged) when it cannot be stored.
bool SaveMatchReturn(App& app, const MatchContext& ctx);
// The stored record; nullopt when there is none or it cannot be read (then it is removed).
std::optional<MatchReturn> LoadMatchReturn(App& app);
void ClearMatchReturn(App& app);

nlohmann::json MatchReturnJson(const MatchContext& ctx);
std::optional<MatchReturn> ParseMatchReturn(const nlohmann::json& j, std::string* why);

// What a stored record meets in the room node (its JSON, null when the room is gone).
enum class ReturnVerdict { Resume, NoRoom, CalledOff, SeatGone, Ended, NotStarted };
ReturnVerdict JudgeReturn(const MatchReturn& r, const nlohmann::json& room);
// The toast shown in the lobby for a verdict ("" for Resume and NoRoom).
std::string ReturnMessage(ReturnVerdict v, const MatchReturn& r, const nlohmann::json& room);

// After the stored sign-in of user `uid`. post runs a function on the App's main thread
// while the caller lives (Life::Post); go opens a scene ("Ludo" or "Main Menu") on it.
void ReturnToMatchOrLobby(App& app, const std::string& uid, std::function<void(std::function<void()>)> post,
                          std::function<void(const std::string& scene)> go);

}  // namespace kv::match
