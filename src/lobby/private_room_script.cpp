/*
 * Takes a player from a room code, a chat offer or an invitation to a seat in a private room, and
 * from there to the start of the match or back out. Each offer ends in JoinFromChat, which asks
 * the wallet for entry; for Ludo the answer goes to JoinTableAfterBalance, which fills the match
 * context before EnterGameRoom seats the player and begins the watch. ObserveGameStart then
 * refreshes the wait screen until the room is marked started. The accepted offer, the shared game
 * id and the wallet transaction id are kept throughout, since leaving needs them again.
 */
#include "lobby/private_room_script.h"

#include "chat/chat_view_script.h"
#include "flappy/flappy_context.h"

#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

namespace {

namespace sch = kv::schema;
using wallet::KvUserBalanceUtility;

// Yields a value only for a JSON number without a fraction: 5.0 gives 5, while 5.5, the string "5"
// and a missing key give nothing. Callers choose their own fallback, such as 0 for a displayed
// stake or -1 for a game that must not match.
std::optional<int64_t> WholeMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string FirstWord(const std::string& s) {
  auto sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

}  // namespace

// The returned struct only points at nodes placed in the scene, so it is usable no longer than
// those nodes. The names given here are what a lookup by name would have to use.
PrivateRoomWidgets BuildPrivateRoomWidgets(Node& canvas, Node& menu, Node& confirmationView) {
  PrivateRoomWidgets w;
  // Rows of the menu itself: a container node there would be laid out as a view over it.
  w.roomCodeTextField = &AddInput(menu, "roomCodeTextField", "ROOM CODE", 6);
  w.searchButton = &AddButton(menu, "searchTableButton", "SEARCH");
  w.tableInfoView = &AddView(canvas, "tableInfoView");
  w.amountInfoLabel = &AddLabel(*w.tableInfoView, "amountInfoLabel");
  w.gameModeLabel = &AddLabel(*w.tableInfoView, "gameModeLabel");
  w.joinButton = &AddButton(*w.tableInfoView, "joinTableButton", "JOIN");
  w.closeButton = &AddButton(*w.tableInfoView, "closeTableInfoButton", "CLOSE");
  w.flappyTableInfoView = &AddView(canvas, "flappyTableInfoView");
  w.flappyAmountInfoLabel = &AddLabel(*w.flappyTableInfoView, "flappyAmountInfoLabel");
  w.flappyJoinButton = &AddButton(*w.flappyTableInfoView, "flappyJoinTableButton", "JOIN");
  w.flappyCloseButton = &AddButton(*w.flappyTableInfoView, "flappyCloseTableInfoButton", "CLOSE");
  w.practiceFlappyButton = &AddButton(menu, "practiceFlappyButton", "PRACTICE FLAPPY");
  w.cancelButton = &AddButton(confirmationView, "cancelBackButton", "CANCEL");
  w.leaveButton = &AddButton(confirmationView, "leaveTableButton", "LEAVE");
  // One button per club of each game: Ludo (game 0) and Flappy (game 1).
  struct Club {
    const char* tag;
    const char* label;
  };
  for (const Club& c : {Club{"0_10", "LUDO LITE CLUB"}, Club{"0_100", "LUDO DAILY CLUB"}, Club{"0_1000", "LUDO PRO CLUB"},
                        Club{"1_10", "FLAPPY LITE CLUB"}, Club{"1_100", "FLAPPY DAILY CLUB"},
                        Club{"1_1000", "FLAPPY PRO CLUB"}}) {
    Button& b = AddButton(menu, std::string("chatRoom_") + c.tag, c.label);
    // ShowChatRoom splits this tag at "_" into game id and parent id, so both halves must be
    // present, and a new parent id needs its own title there or it shows as plain "CLUB".
    b.node().SetTag(c.tag);
    w.chatRoomButtons.push_back(&b);
  }
  w.inviteCodeReceivedView = &AddView(canvas, "inviteCodeReceivedView");
  w.inviteTextLabel = &AddLabel(*w.inviteCodeReceivedView, "inviteTextLabel");
  w.joinInviteButton = &AddButton(*w.inviteCodeReceivedView, "joinInviteButton", "JOIN");
  w.declineInviteButton = &AddButton(*w.inviteCodeReceivedView, "declineInviteButton", "DECLINE");
  return w;
}

PrivateRoomScript::~PrivateRoomScript() = default;

// Removes the room listener with the script, so an ended lobby does not stay registered on a room.
void PrivateRoomScript::OnEnded() { StopWatching(); }

match::MatchContext& PrivateRoomScript::ctx() const { return match::Context(app()); }
LobbyShared& PrivateRoomScript::shared() const { return app().State<LobbyShared>(); }
void PrivateRoomScript::Toast(const std::string& t) { host::NativePluginManager::Instance(app()).ShowToast(t); }
void PrivateRoomScript::Track(const std::string& e) { services::Analytics::Of(app()).TrackEvent(e); }
void PrivateRoomScript::Loader(bool show) {
  auto& n = host::NativePluginManager::Instance(app());
  show ? n.ShowLoader() : n.HideLoader();
}
// Gives an empty string when nobody is signed in, which matches no player record that carries a
// user id.
std::string PrivateRoomScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

// ---------------------------------------------------------------- room-code lookup

void PrivateRoomScript::SearchTableInfo() {
  std::string code = w_.roomCodeTextField->text();
  // Remembered before the length check, so even a refused code is stored here.
  currentRoomCode = code;
  if (code.size() != sch::room_code::kLength) {
    Toast("Invalid Code");
    return;
  }
  Loader(true);
  menu_.reference.Child(sch::RoomCodePath(code)).GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    // An error is turned into null, so a failed read and an unknown code both give "Invalid Code".
    Json v = e ? Json() : s.Value();
    life.Post([this, v] {
      Loader(false);
      Log("room code record: " + v.dump());
      namespace rc = sch::room_code;
      if (v.is_null()) return Toast("Invalid Code");
      // The players member must be known to exist before it is indexed below: v is const inside
      // this lambda, and indexing a const JSON object with a missing key is not allowed.
      if (!v.is_object() || !v.contains(std::string(rc::kPlayers))) return;
      auto gc = WholeMember(v, rc::kGame);
      // A record with no game member at all asks for an update, while a game that is present but
      // not whole, or not among the lobby's codes, ends the lookup silently in the next check.
      if (!v.contains(std::string(rc::kGame))) {
        return Toast("Game not supported in this version. Please update your app to play this game.");
      }
      const auto& codes = shared().gameCodes;
      if (!gc || std::find(codes.begin(), codes.end(), static_cast<int>(*gc)) == codes.end()) return;
      bool listed = false;
      const Json& p = v[std::string(rc::kPlayers)];
      // Only a player the record already lists may open the table; entries that are not strings
      // are passed over.
      if (p.is_array())
        for (const auto& id : p) listed = listed || (id.is_string() && id.get<std::string>() == Uid());
      if (listed && *gc == 0) return ShowTableInfoView(v);
      if (listed && *gc == 1) return ShowFlappyInfoView(v);
      Toast("You are not authorized to play on this table");
    });
  });
}

// Besides filling the view, this stores what JoinTable needs: the record, its room id and, in the
// match context, the tokens to win. A missing stake is shown as 0, yet JoinTable refuses such a
// record.
void PrivateRoomScript::ShowTableInfoView(const Json& record) {
  namespace rc = sch::room_code;
  w_.tableInfoView->SetVisible(true);
  w_.amountInfoLabel->text =
      std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + std::to_string(WholeMember(record, rc::kStake).value_or(0));
  auto room = record.find(std::string(rc::kRoom));
  // Emptied when the record names no room as a string, so an id from an earlier lookup cannot be
  // joined by mistake.
  recdGameId = room != record.end() && room->is_string() ? std::optional<std::string>(room->get<std::string>()) : std::nullopt;
  auto g = WholeMember(record, rc::kTokensToWin);
  // Values outside 1 to 4 fall back to 4: a record with 2 shows "2g", one with 9 or none shows
  // "4g".
  ctx().tokenReqToWin = g && *g >= 1 && *g <= 4 ? static_cast<int>(*g) : 4;
  w_.gameModeLabel->text = std::to_string(ctx().tokenReqToWin) + "g";
  recdDict = record;
}

// Shows the stake alone, but keeps record and room id in the same fields as ShowTableInfoView, so
// that one JoinTable serves both views.
void PrivateRoomScript::ShowFlappyInfoView(const Json& record) {
  namespace rc = sch::room_code;
  w_.flappyTableInfoView->SetVisible(true);
  w_.flappyAmountInfoLabel->text =
      std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + std::to_string(WholeMember(record, rc::kStake).value_or(0));
  auto room = record.find(std::string(rc::kRoom));
  recdGameId = room != record.end() && room->is_string() ? std::optional<std::string>(room->get<std::string>()) : std::nullopt;
  recdDict = record;
}

// Hides both views, so the caller need not know which game's table was open.
void PrivateRoomScript::HideTableInfoView() {
  w_.tableInfoView->SetVisible(false);
  w_.flappyTableInfoView->SetVisible(false);
}

// ---------------------------------------------------------------- joining a table

void PrivateRoomScript::JoinTable() {
  namespace rc = sch::room_code;
  // Turns the looked-up record into an offer of the same shape as a chat offer. Nothing is sent to
  // the wallet without a whole stake of 0 or more, a room id, and game 0 or 1.
  auto a = WholeMember(recdDict, rc::kStake);
  if (!a || *a < 0 || !recdGameId) return;
  auto gc = WholeMember(recdDict, rc::kGame).value_or(-1);
  if (gc != 0 && gc != 1) return;
  Json table = {{std::string(sch::chat::kGameRoomId), *recdGameId},
                {std::string(sch::chat::kAmount), *a},
                {std::string(sch::chat::kGameMode), ctx().tokenReqToWin},
                {std::string(sch::chat::kGameCode), gc}};
  JoinFromChat(table);
}

void PrivateRoomScript::JoinFromChat(const Json& offer) {
  namespace chat = sch::chat;
  // Kept because the wallet answers later: JoinTableAfterBalance reads room, stake and tokens from
  // here, and DeleteTableAction reads which game is being left.
  adminchatMessage = offer;
  auto rid = offer.find(std::string(chat::kGameRoomId));
  if (rid == offer.end() || !rid->is_string()) {
    // This way out never reaches JoinTableAfterBalance, which otherwise clears the flag, so it is
    // cleared here.
    shared().joinInProgressS = false;
    return;
  }
  shared().gameId = rid->get<std::string>();
  ctx().tokenReqToWin = static_cast<int>(WholeMember(offer, chat::kGameMode).value_or(4));
  Loader(true);
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return;
  // The last argument is the request type: 1 enters the room, 0 in DeleteTableAction leaves it.
  // The game is determined now and captured, so the answer goes to the handler of the offer that
  // was sent.
  wallet->EnterRoomWithGameId(
      shared().gameId,
      [life = life(), this, flappy = IsFlappyOffer(offer)](bool ok, const std::string& tid, int type) {
        if (!life.alive()) return;
        flappy ? JoinFlappyTableAfterBalance(ok, tid, type) : JoinTableAfterBalance(ok, tid, type);
      },
      1);
}

void PrivateRoomScript::JoinFromChat(const chat::ChatObject& offer) {
  Json j = offer.ToJson();
  // An offer that names no game counts as game 0, Ludo.
  if (!offer.gameCode) j[std::string(sch::chat::kGameCode)] = 0;
  JoinFromChat(j);
}

// The tag "1_100" gives game id "1", parent id "100" and the title "DAILY CLUB". A tag without "_"
// does nothing, and neither does a tap before SetChatView has supplied a view.
void PrivateRoomScript::ShowChatRoom(const std::string& tag) {
  auto sep = tag.find('_');
  if (sep == std::string::npos || !chat_) return;
  std::string gameId = tag.substr(0, sep), parentId = tag.substr(sep + 1);
  std::string title = parentId == "10" ? "LITE CLUB" : parentId == "100" ? "DAILY CLUB" : parentId == "1000" ? "PRO CLUB" : "CLUB";
  chat_->ConfigureView(
      gameId, parentId, title, [this](const chat::ChatObject& o) { JoinFromChat(o); },
      [this](const chat::P2PChatInfoObj& info) { Log("person-to-person chat with " + info.uid + ": not in this build"); });
}

void PrivateRoomScript::JoinTableAfterBalance(bool ok, const std::string& tid, int type) {
  namespace chat = sch::chat;
  auto& c = ctx();
  // Serves both wallet requests: success with type 1 is an entry, success with another type is a
  // completed leave, and a failure of either lands in the last branch.
  if (ok && type == 1) {
    c.gameRoomId = adminchatMessage.value(std::string(chat::kGameRoomId), std::string());
    c.isPublicGame = false;
    // Must be kept until the match starts, because DeleteTableAction hands it back to the wallet
    // when the player leaves.
    c.walletTxnID = tid;
    c.gameEntryFee = static_cast<int>(WholeMember(adminchatMessage, chat::kAmount).value_or(0));
    c.tokenReqToWin = static_cast<int>(WholeMember(adminchatMessage, chat::kGameMode).value_or(4));
    Log("assign ref");
    HideTableInfoView();
    // Comes after the assignments above, since EnterGameRoom takes the room id from the context
    // and returns at once if it is empty.
    EnterGameRoom();
  } else if (ok) {
    // Ends the watch first, so later changes in the room left behind no longer reach
    // ObserveGameStart.
    StopWatching();
    Log("ref null");
    currentRoomCode = "";
    Loader(false);
    menu_.widgets().waitCanvas->SetVisible(false);
  } else {
    Loader(false);
    Toast("Insufficient Balance");
  }
  shared().joinInProgressS = false;
}

void PrivateRoomScript::EnterGameRoom() {
  auto& c = ctx();
  if (c.gameRoomId.empty()) return;
  c.isPublicGame = false;
  Loader(true);
  shared().isHost = false;
  std::string rid = c.gameRoomId, uid = Uid();
  auto* s = app().Find<UserSession>();
  LudoPlayer own;
  if (s && s->SignedIn()) own.ConfigurePlayerForSelf(FirstWord(s->DisplayName()), s->PhotoUrl(), uid);
  Json rec = match::ToJson(own);
  db::DatabaseReference ref = menu_.reference.Child(sch::PrivateRoomPath(rid));
  // The player the server seated is found in place; otherwise the own record is appended.
  ref.RunTransaction(
      [rec, uid](const Json& cur) -> std::optional<Json> {
        // A missing room is handed back as null, so joining never creates a room.
        if (cur.is_null()) return cur;
        if (cur.value(std::string(sch::room::kStarted), false) == true) return std::nullopt;
        Json next = cur;
        Json& players = next[std::string(sch::room::kPlayers)];
        if (!players.is_array()) players = Json::array();
        // A player already listed is not added again; the transaction gives up without a write,
        // which is a good outcome here and not a failure.
        for (const auto& p : players)
          if (p.is_object() && p.value("userId", std::string()) == uid) return std::nullopt;
        // With 2 seats and 2 players the join is given up; a room without a whole seat count has
        // no limit.
        auto max = WholeMember(cur, sch::room::kSeats);
        if (max && static_cast<int64_t>(players.size()) >= *max) return std::nullopt;
        players.push_back(rec);
        return next;
      },
      [life = life(), this, rid, uid, ref](const db::Error&, bool, const db::DataSnapshot& snap) {
        // The outcome is judged by whether the own id is in the resulting room, not by the commit
        // flag, because a player seated earlier gives up the write and still belongs in the room.
        Json room = snap.Value();
        life.Post([this, room, rid, uid, ref] {
          Loader(false);
          if (room.value(std::string(sch::room::kStarted), false) == true &&
              MainMenuScript::PlayersOf(room).empty()) {
            Toast("Invalid Request");
            return;
          }
          auto players = MainMenuScript::PlayersOf(room);
          bool mine = false;
          for (const auto& p : players) mine = mine || p.userId == uid;
          if (!mine) return;
          Track("join_invite_success");
          // Takes the record as it stands in the room, which may differ from the one built above
          // when the player was seated beforehand.
          for (const auto& p : players)
            if (p.userId == uid) ctx().myPlayerInfo = p;
          // Must run before the reference and handle are replaced, as they are the only means of
          // removing an earlier listener.
          StopWatching();
          clientGameStartRef_ = ref;
          watching_ = true;
          watch_handle_ = clientGameStartRef_.OnValue([l = this->life(), this](const db::Error& e, const db::DataSnapshot& s) {
            if (l.alive()) ObserveGameStart(e, s);
          });
        });
      });
}

void PrivateRoomScript::ObserveGameStart(const db::Error& e, const db::DataSnapshot& snapshot) {
  // An error is only logged; the watch stays registered and the wait screen stays as it was.
  if (e) {
    Log("private room: " + e.message);
    return;
  }
  Json room = snapshot.Value();
  if (room.is_null()) {
    // The table closed (its host left before the start); its stakes went back.
    Log("Room closed");
    StopWatching();
    menu_.widgets().waitCanvas->SetVisible(false);
    Loader(false);
    return;
  }
  auto players = MainMenuScript::PlayersOf(room);
  // Until the start, each room value redraws the player list and the header, so people coming and
  // going show up at once.
  if (room.value(std::string(sch::room::kStarted), false) != true) {
    menu_.updatePlayerView(players);
    ShowPrivateHeader(players);
    return;
  }
  Loader(false);
  // The watch ends before the match begins, so a further change in the started room cannot start
  // it a second time.
  StopWatching();
  menu_.startClientGame(players);
}

void PrivateRoomScript::ShowPrivateHeader(const std::vector<LudoPlayer>& players) {
  const auto& w = menu_.widgets();
  w.waitWarningText->text = "";
  // The first player in the list is the host. This is worked out anew for each room value, so if
  // the first entry goes, the next player gets the host's controls.
  bool host = !players.empty() && players[0].userId == Uid();
  shared().isHost = host;
  ctx().isHost = host;
  if (host) {
    // Shown from two players on, the same minimum that startHostGame checks again in its
    // transaction.
    w.startButton->node().SetVisible(players.size() > 1);
    w.waitStatusText->text = "Waiting For players to join...";
    w.shareButton->node().SetVisible(false);
    w.exitButton->node().SetVisible(true);
  } else {
    w.waitStatusText->text =
        "Waiting for " + FirstWord(players.empty() ? std::string() : players[0].userName) + " to start the game";
    w.startButton->node().SetVisible(false);
    w.shareButton->node().SetVisible(false);
    w.roomCodeLabel->enabled = false;
  }
}

// Only marks the room as started. The match itself begins in ObserveGameStart, for the host as for
// the guests, once the watch delivers that value; the loader shown here is hidden there.
void PrivateRoomScript::startHostGame() {
  Loader(true);
  Track("start_host_game_tap");
  auto ref = menu_.reference.Child(sch::PrivateRoomPath(ctx().gameRoomId));
  ref.RunTransaction(
      [](const Json& cur) -> std::optional<Json> {
        if (cur.is_null()) return cur;
        const Json& p = cur.contains(std::string(sch::room::kPlayers)) ? cur[std::string(sch::room::kPlayers)] : Json();
        // Counted again inside the transaction, since a player may have left after the button
        // appeared; with fewer than two the room is left unchanged.
        if (!p.is_array() || p.size() < 2) return std::nullopt;
        Json next = cur;
        next[std::string(sch::room::kStarted)] = true;
        return next;
      },
      [life = life(), this](const db::Error&, bool, const db::DataSnapshot&) {
        life.Post([this] {
          // The code has served its purpose; a table's code is removed by its host only.
          std::string code = w_.roomCodeTextField->text();
          if (code.size() == sch::room_code::kLength) menu_.reference.Child(sch::RoomCodePath(code)).RemoveValue();
        });
      });
}

// ---------------------------------------------------------------- leaving

void PrivateRoomScript::HandleExitRoom() {
  // A table's seat and stake are given up together through the leave request.
  Track("client_exit_private_room");
  DeleteTableAction();
}

void PrivateRoomScript::DeleteTableAction() {
  menu_.widgets().confirmationView->SetVisible(false);
  exitInProcess = true;
  Loader(true);
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet || shared().gameId.empty()) return;
  // The leave request names the same game id as the entry and adds the transaction id from the
  // context of the game being left, as Flappy keeps its own.
  wallet->EnterRoomWithGameId(
      shared().gameId,
      [life = life(), this](bool ok, const std::string& tid, int type) {
        if (!life.alive()) return;
        exitInProcess = false;
        // Room id and host flags are cleared only after the wallet agrees; a refused leave keeps
        // them, so the player is still in the room.
        if (ok) {
          ctx().gameRoomId = "";
          shared().isHost = false;
          ctx().isHost = false;
        }
        IsFlappyOffer(adminchatMessage) ? JoinFlappyTableAfterBalance(ok, tid, type) : JoinTableAfterBalance(ok, tid, type);
      },
      0, IsFlappyOffer(adminchatMessage) ? flappy::Context(app()).walletTxnID : ctx().walletTxnID);
}

void PrivateRoomScript::ShowConfirmationView() {
  // When the menu may not be shown there is no question to ask, and the wait screen is closed
  // directly.
  if (menu_.canShowMenu)
    menu_.widgets().confirmationView->SetVisible(true);
  else
    menu_.widgets().waitCanvas->SetVisible(false);
}

void PrivateRoomScript::CancelBackAction() { menu_.widgets().confirmationView->SetVisible(false); }

// May be called when nothing is watched. The listener is removed through the reference it was
// added to, so the reference is reset last.
void PrivateRoomScript::StopWatching() {
  if (watching_) clientGameStartRef_.RemoveListener(watch_handle_);
  watching_ = false;
  clientGameStartRef_ = db::DatabaseReference();
}

}  // namespace kv::lobby
