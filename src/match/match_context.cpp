/*
 * Builds the database paths of the current room and maps seat colours to the player records held
 * in the App's one context, both read straight from fields the lobby and match fill.
 */
#include "match/match_context.h"

#include "platform/app.h"

namespace kv::match {

namespace {
// Strips trailing slashes from the parent so exactly one separates the parts: "a/b/" and "7" give
// "a/b/7". An empty id leaves a trailing slash.
std::string Join(const std::string& parent, const std::string& id) {
  std::string p = parent;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/" + id;
}
}  // namespace

std::string MatchContext::RoomNodePath() const {
  return Join(isPublicGame ? publicGamePath : pvtRoomRef, gameRoomId);
}

std::string MatchContext::GamePlayPath() const { return RoomNodePath() + "/game_play"; }

LudoPlayer* MatchContext::PlayerInfo(ludo::Colour c) {
  switch (c) {
    case ludo::Colour::Red: return &redPlayerInfo;
    case ludo::Colour::Green: return &greenPlayerInfo;
    case ludo::Colour::Yellow: return &yellowPlayerInfo;
    case ludo::Colour::Blue: return &bluePlayerInfo;
    default: return nullptr;
  }
}

ludo::Colour MatchContext::LocalColour() const {
  auto c = ludo::ParseColour(myPlayerInfo.assignedColor);
  return c && ludo::IsSeatColour(*c) ? *c : ludo::Colour::None;
}

MatchContext& Context(App& app) { return app.State<MatchContext>(); }

}  // namespace kv::match
