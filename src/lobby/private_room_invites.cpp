// Invitations to a private room: the host's share button sends a short link of the
// join-room link to WhatsApp; a join-room link handed to the App by the deep-link
// service opens the invitation view, whose join button takes a seat in the room.
#include "lobby/private_room_script.h"

#include "platform/db/database.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/schema.h"
#include "platform/services/services.h"

namespace kv::lobby {

namespace {

namespace sch = kv::schema;

// Cuts at the first space, so "Ann Lee" gives "Ann" and a text without a space comes back whole.
// shareCode puts the result into the link, which therefore takes no space from the name.
std::string FirstWordOf(const std::string& s) {
  auto sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

// Keeps empty pieces and yields at least one piece: "" gives one empty piece, "host=" gives "host"
// and "". LinkQuery counts the pieces, so dropping empty ones would change which parts it accepts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    auto at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// A whole number member of a record (a hostile record may hold anything there).
std::optional<int64_t> WholeOf(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  // The round trip through int64_t drops a fraction, so a number that has one no longer equals
  // itself: 2.5 becomes 2 and is refused, while 5.0 passes as 5.
  if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

// Joins the values as given, without escaping, and LinkQuery does no unescaping in turn. The keys
// written here must stay the ones OnDynamicLink looks up.
std::string PrivateRoomScript::JoinRoomLink(const std::string& linkDomain, const std::string& host,
                                            const std::string& roomId) {
  return linkDomain + "/app/joinroom?host=" + host + "&roomid=" + roomId;
}

// For "d/app/joinroom?host=Ann&roomid=R1" the text from the "?" on is cut out, stripped to
// "host=Ann&roomid=R1" and split into host -> Ann and roomid -> R1. A link without a query gives
// an empty map.
std::map<std::string, std::string> PrivateRoomScript::LinkQuery(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q);
  auto first = query.find_first_not_of('?');
  if (first == std::string::npos) return out;
  query = query.substr(first, query.find_last_not_of('?') - first + 1);
  for (const std::string& part : Split(query, '&')) {
    auto kv = Split(part, '=');
    if (kv.size() != 2) continue;
    out[kv[0]] = kv[1];
  }
  return out;
}

void PrivateRoomScript::shareCode() {
  Track("share_code_tap");
  auto* s = app().Find<UserSession>();
  std::string host = FirstWordOf(s && s->SignedIn() ? s->DisplayName() : std::string());
  const std::string domain = app().settings().GetString("link_domain", "");
  std::string link = JoinRoomLink(domain, host, ctx().gameRoomId);
  Log("join-room link " + link);
  // The short link lives under the link domain's /app prefix, for the app's own ids, with
  // an unguessable path.
  Log("long link " + domain + "/app for " + app().settings().GetString("android_package", "com.kavrel.app") + ", " +
      app().settings().GetString("ios_bundle_id", "com.kavrel.app") + ", store id " +
      app().settings().GetString("app_store_id", "") + ", unguessable path: " + link);
  auto& bridge = host::NativePluginManager::Instance(app());
  bridge.ShowLoader();
  // Copied before the request because the context's room id can change while the link is being
  // made; the code in the message then still names the room the link leads to.
  std::string roomId = ctx().gameRoomId;
  services::DeepLinks::Of(app()).BuildShortLink(
      app(), link, [life = life(), this, roomId](bool ok, const std::string& shortLink) {
        if (!life.alive()) return;
        host::NativePluginManager::Instance(app()).HideLoader();
        if (!ok) {
          Log("GetShortLinkAsync encountered an error: the link service gave no link");
          return;
        }
        Log("Generated short link " + shortLink);
        services::ShareSheet::Of(app()).ShareText(
            "Let's play Kavrel. Click the link to join my game " + shortLink + ". Or use code :" + roomId,
            "com.whatsapp");
      });
}

void PrivateRoomScript::OnDynamicLink(const std::string& url) {
  Log("Received dynamic link " + url);
  auto query = LinkQuery(url);
  for (const auto& [k, v] : query) Log(k + "=" + v);
  auto room = query.find("roomid");
  auto host = query.find("host");
  // The room id must not be empty, but an empty host name passes: a signed-out sharer's link holds
  // "host=", which LinkQuery keeps as a key with an empty value.
  if (url.find("joinroom") == std::string::npos || room == query.end() || host == query.end() ||
      room->second.empty())
    return;
  showInviteCodeReceivedView(room->second, host->second);
}

void PrivateRoomScript::showInviteCodeReceivedView(const std::string& roomId, const std::string& hostName) {
  // One invitation is held at a time: a further link overwrites the id that joinInvite will use.
  invitedRoomId = roomId;
  invitedHostName = hostName;
  w_.inviteTextLabel->text = hostName + " invited you to a private game";
  w_.inviteCodeReceivedView->SetVisible(true);
}

void PrivateRoomScript::declineInvite() {
  Track("decline_invite_tap");
  w_.inviteCodeReceivedView->SetVisible(false);
  invitedRoomId.clear();
  invitedHostName.clear();
}

void PrivateRoomScript::joinInvite() {
  Track("join_invite_tap");
  w_.inviteCodeReceivedView->SetVisible(false);
  // The id is taken out before the read starts, so a second tap finds it empty and ends at the
  // check below instead of joining twice.
  std::string rid = invitedRoomId;
  invitedRoomId.clear();
  // A link is outside input: its room id must be one key of the rooms' list.
  if (rid.empty() || !db::IsValidKey(rid)) return Toast("Invalid Code");
  Loader(true);
  menu_.reference.Child(sch::PrivateRoomPath(rid)).GetValue(
      [life = life(), this, rid](const db::Error& e, const db::DataSnapshot& s) {
        // A failed read becomes a null value, so it ends in the same "Invalid Code" as a room that
        // does not exist.
        Json room = e ? Json() : s.Value();
        life.Post([this, rid, room] {
          Loader(false);
          if (!room.is_object()) return Toast("Invalid Code");
          if (room.value(std::string(sch::room::kStarted), false) == true) return Toast("Invalid Request");
          auto terms = room.find(std::string(sch::table::kTerms));
          if (terms == room.end()) {
            // A room without terms plays for nothing: entering it is the whole join.
            ctx().gameRoomId = rid;
            return EnterGameRoom();
          }
          // Terms without a whole game number count as -1 and are refused below, so a missing game
          // is not taken for game 0.
          auto game = WholeOf(*terms, sch::table::kGame).value_or(-1);
          auto stake = WholeOf(*terms, sch::table::kStake);
          if (game != 0 || !stake || *stake < 0) {
            Log("invited table " + rid + " is not a Ludo table this lobby joins");
            return;
          }
          auto g = WholeOf(*terms, sch::table::kTokensToWin).value_or(4);
          // Builds the same four members as JoinTable does, so JoinFromChat can take the stake and
          // seat the player as for a chat offer. Tokens to win outside 1 to 4 become 4: 3 stays 3,
          // while 7 or a missing value gives 4.
          Json table = {{std::string(sch::chat::kGameRoomId), rid},
                        {std::string(sch::chat::kAmount), *stake},
                        {std::string(sch::chat::kGameMode), g >= 1 && g <= 4 ? g : 4},
                        {std::string(sch::chat::kGameCode), 0}};
          JoinFromChat(table);
        });
      });
}

}  // namespace kv::lobby
