/*
 * Runs one chat room on screen, from the request for its details to the handover of a match.
 * ConfigureView asks for the room, SetupUIWithResponse fills the dropdowns and starts reading,
 * OpenPage draws the stored messages and then attaches a live query, and HandleChatMessage takes
 * what arrives after that. allChatMessages backs the cells and is also how repeats are spotted.
 * Posting an offer and finding a match each run a countdown, and both are scheduled under the one
 * name kRepeat.
 */
#include "chat/chat_view_script.h"

#include "chat/notification_message_script.h"
#include "platform/app.h"
#include "platform/assert.h"
#include "platform/db/database.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/api_controller.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::chat {

namespace {
using Json = nlohmann::json;
using wallet::KvUserBalanceUtility;

constexpr const char* kRepeat = "chat_repeat";  // every repeating call of the screen

// The range is tested on the 64-bit value before narrowing, so 3000000000 gives nullopt instead of
// a wrapped number.
std::optional<int32_t> Int32Of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  auto v = kv::WholeNumberOrText(*it);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}
}  // namespace

// Parsing with exceptions off yields a discarded value for bad text, which is_object then rejects.
// chatRef and the four numbers are required; id and gameId may be missing and stay empty.
std::optional<ChatRoomInfoResponse> ChatRoomInfoResponse::FromJson(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ChatRoomInfoResponse r;
  auto chat_ref = j.find("chatRef");
  if (chat_ref == j.end() || !chat_ref->is_string() || chat_ref->get<std::string>().empty()) return std::nullopt;
  r.chatRef = chat_ref->get<std::string>();
  if (auto id = j.find("id"); id != j.end() && id->is_string()) r.id = id->get<std::string>();
  if (auto g = j.find("gameId"); g != j.end()) r.gameId = g->is_string() ? g->get<std::string>() : g->dump();
  auto mn = Int32Of(j, "minFee"), mx = Int32Of(j, "maxFee"), gap = Int32Of(j, "gap"), ps = Int32Of(j, "pageSize");
  if (!mn || !mx || !gap || !ps) return std::nullopt;
  r.minFee = *mn;
  r.maxFee = *mx;
  r.gap = *gap;
  r.pageSize = *ps;
  return r;
}

ChatWidgets BuildChatWidgets(Node& canvas) {
  ChatWidgets w;
  w.chatCanvas = &AddView(canvas, "chatCanvas");
  Node& c = *w.chatCanvas;
  w.titleText = &AddLabel(c, "titleText");
  w.scrollView = &c.AddChild("scrollView");
  w.verticalLayout = &w.scrollView->AddChild("verticalLayout");
  w.amountDropdown = &AddDropdown(c, "amountDropdown");
  w.modeDropdown = &AddDropdown(c, "modeDropdown");
  w.goButton = &AddButton(c, "goButton", "GO");
  w.backButton = &AddButton(c, "backButton", "BACK");
  w.timerView = &AddView(c, "timerView");
  w.timerText = &AddLabel(*w.timerView, "timerText");
  w.matchFoundView = &AddView(c, "matchFoundView");
  w.amountLabel = &AddLabel(*w.matchFoundView, "amountLabel");
  w.player1Label = &AddLabel(*w.matchFoundView, "player1Label");
  w.player2Label = &AddLabel(*w.matchFoundView, "player2Label");
  w.gameStartTimerText = &AddLabel(*w.matchFoundView, "gameStartTimerText");
  return w;
}

ChatViewScript::~ChatViewScript() = default;

void ChatViewScript::OnCreated() {
  time = ReqExpTime();
  if (hooks_.openPeerChat) chatAction = hooks_.openPeerChat;
  w_.backButton->on_click.AddListener([this] { HideChatCanvas(); });
  w_.goButton->on_click.AddListener([this] { Go(); });
}

void ChatViewScript::OnEnded() {
  if (chatreference_) chatreference_->RemoveListener(chat_handle_);
  chatreference_.reset();
}

int ChatViewScript::ReqExpTime() const { return hooks_.reqExpTime ? hooks_.reqExpTime() : 30; }

std::string ChatViewScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

void ChatViewScript::OnFrame() {
  if (!called) return;
  scroll_ -= static_cast<float>(engine().frame_time());
  if (scroll_ <= 0) {
    scroll_ = 0;
    called = false;
  }
}

void ChatViewScript::DestroyCells() {
  for (auto& c : allChatCells) {
    c->node->SetVisible(false);
    engine().Destroy(*c->node);
  }
  allChatCells.clear();
}

// Sender colours start over for each room. The loader shown here stays up until HandleChatMessage
// or ShowError hides it, since the answer and the first messages arrive later.
void ChatViewScript::ConfigureView(const std::string& gameId, const std::string& parentId, const std::string& title,
                                   std::function<void(const ChatObject&)> joinAction,
                                   std::function<void(const P2PChatInfoObj&)> chtAction) {
  DestroyCells();
  userColorMap.clear();
  colorIndex = 0;
  joinGameAction = std::move(joinAction);
  chatAction = hooks_.openPeerChat ? hooks_.openPeerChat : std::move(chtAction);
  host::NativePluginManager::Instance(app()).ShowLoader();
  Log(gameId + "_" + parentId);
  w_.titleText->text = title;
  GetRoomInfo(gameId, parentId);
}

void ChatViewScript::GetRoomInfo(const std::string& gameId, const std::string& parentId) {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  http::APIController* api = wallet ? wallet->apiController : nullptr;
  if (!api) return ShowError();
  Json body = {{"parentId", parentId},
               {"userid", wallet->userID},
               {"gameId", gameId},
               {"v", static_cast<int>(app().settings().GetInt("build_number", 40))}};
  std::string url = app().settings().GetString("chat_room_info_url");
  // Only the answer for the room asked last is shown: a slow answer for a room opened
  // before would replace the room on show.
  const int asked = ++room_requests_;
  // life is tested before any member is read, because the answer can come after this controller is
  // gone. The one handler serves both callbacks of PostAPI; a text that is not room information
  // ends in ShowError.
  auto answer = [life = life(), this, asked](const std::string& r) {
    if (life.alive() && asked == room_requests_) SetupUIWithResponse(r);
  };
  RunRoutine(api->PostAPI(answer, answer,
                          // The server functions answer only a signed-in caller asking for itself, so
                          // the request carries the sign-in token as the relayed gateway calls do.
                          url, body, /*useGatewayAuth=*/true));
}

void ChatViewScript::ShowError() {
  host::NativePluginManager::Instance(app()).HideLoader();
  host::NativePluginManager::Instance(app()).ShowToast("Something went wrong. Please try again later.");
}

void ChatViewScript::SetupUIWithResponse(const std::string& response) {
  // Stored before anything else, since PrepareDropdown and ListenForChatUpdates read roomInfo
  // without testing it.
  roomInfo = ChatRoomInfoResponse::FromJson(response);
  if (!roomInfo) return ShowError();
  auto* db = app().Find<db::Database>();
  if (!db) return ShowError();
  w_.chatCanvas->SetVisible(true);
  PrepareDropdown();
  dbRef_ = db->Root().Child(roomInfo->chatRef);
  dbRef_->KeepSynced(true);
  // Offers of this room's stakes are not notified while it is open.
  app().State<NotificationFilter>() = {roomInfo->minFee, roomInfo->maxFee};
  ListenForChatUpdates();
}

void ChatViewScript::PrepareDropdown() {
  w_.amountDropdown->ClearOptions();
  w_.modeDropdown->ClearOptions();
  amountDenominations.clear();
  gameModeDenominaitons.clear();
  std::vector<std::string> stakes;
  // With minFee 10, maxFee 50 and gap 20 the stakes are 10, 30 and 50. The 64-bit v cannot
  // overflow when a gap is added near the top of the int32 range.
  for (int64_t v = roomInfo->minFee; v <= roomInfo->maxFee; v += roomInfo->gap) {
    stakes.push_back(std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + std::to_string(v));
    amountDenominations.push_back(static_cast<int>(v));
    Log(stakes.back());
    // A gap of 0 would never leave the loop and a negative one would run downwards, so only minFee
    // is offered then.
    if (roomInfo->gap <= 0) break;
  }
  w_.amountDropdown->SetOptions(stakes);
  if (!stakes.empty()) w_.amountDropdown->SetValueQuietly(static_cast<int>(stakes.size()) - 1);
  std::vector<std::string> modes;
  for (int g = 1; g <= 4; ++g) {
    modes.push_back(std::to_string(g) + "G");
    gameModeDenominaitons.push_back(g);
  }
  w_.modeDropdown->SetOptions(modes);
  w_.modeDropdown->SetValueQuietly(1);
}

void ChatViewScript::ListenForChatUpdates() {
  int page = roomInfo->pageSize > 0 ? roomInfo->pageSize : 1;
  // Copied because the callback runs on a worker while the main thread may reset dbRef_.
  auto ref = *dbRef_;
  // The read's completion runs on a worker: it only hands the page to the main thread,
  // where the cells are built and the live query starts.
  ref.OrderByKey().LimitToLast(page).GetValue([life = life(), this, ref](const db::Error& e, const db::DataSnapshot& s) {
    // The value is taken out of the snapshot here, on the worker. A failed read passes null, so
    // OpenPage shows no stored messages but still starts the live query.
    life.Post([this, ref, v = e ? Json() : s.Value()] { OpenPage(ref, v); });
  });
}

void ChatViewScript::OpenPage(const db::DatabaseReference& ref, const Json& v) {
  if (!dbRef_ || dbRef_->Path() != ref.Path()) return;  // closed, or another room opened since
  // nlohmann::json walks an object in key order, the order of the query, so the cells come out in
  // that order. Unreadable records are skipped.
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto m = ChatObject::FromJson(it.value());
      if (!m) continue;
      Log(std::to_string(m->amount.value_or(0)));
      allChatMessages.push_back(*m);
    }
  CreateTable();
  Log(v.dump());
  // The live query first reports the newest stored message again. HandleChatMessage hides the
  // loader on it and then drops it, as its timestamp is already listed.
  chatreference_ = ref.OrderByKey().LimitToLast(1);
  chat_handle_ = chatreference_->OnChildAdded(
      [l = this->life(), this](const db::Error& err, const db::DataSnapshot& child, const std::string&) {
        if (l.alive()) HandleChatMessage(err, child);
      });
}

void ChatViewScript::HandleChatMessage(const db::Error& e, const db::DataSnapshot& child) {
  if (e) return;
  host::NativePluginManager::Instance(app()).HideLoader();
  std::string raw = child.GetRawJsonValue();
  if (raw.size() <= 2) return;
  auto m = ChatObject::FromJson(child.Value());
  if (!m) {
    Log("chat message not readable: " + raw);
    return;
  }
  Log(std::to_string(m->amount.value_or(0)) + " ," + std::to_string(m->gameMode.value_or(0)));
  // The timestamp serves as the identity of a message. A repeat returns before the match check, so
  // a match already in the first page does not start another join.
  for (const auto& seen : allChatMessages)
    if (seen.timestamp == m->timestamp) return;
  allChatMessages.push_back(*m);
  std::string uid = Uid();
  // Without the test for an empty uid, a signed-out user would match an admin message that lacks
  // uid1 or uid2, as missing ids are empty too.
  if (m->IsAdmin() && !uid.empty() && (m->uid1 == uid || m->uid2 == uid)) ShowMatchFoundView(*m);
  UpdateTable();
}

void ChatViewScript::AddCell(const ChatObject& m, int position) {
  KV_ASSERT(app().OnMainThread(), "chat cells are built on the main thread");
  CellTemplate t = m.IsAdmin() ? CellTemplate::Admin : m.uid1 == Uid() ? CellTemplate::Self : CellTemplate::Opponant;
  // Each other sender keeps one colour index while the room is open. The indexes run from 0 to 7,
  // so the ninth sender gets 0 again.
  if (t == CellTemplate::Opponant && !userColorMap.count(m.uid1)) {
    userColorMap[m.uid1] = colorIndex;
    colorIndex = (colorIndex + 1) % (9 - 1);
  }
  auto cell = std::make_unique<GameChatCell>(*w_.verticalLayout, t, position);
  int code = 0;
  if (roomInfo) code = static_cast<int>(kv::WholeNumberOrText(Json(roomInfo->gameId)).value_or(0));
  cell->ConfigureChatCellWithMessage(m, code, position, userColorMap, [this](const ChatObject& o) { JoinGame(o); },
                                     chatAction);
  allChatCells.push_back(std::move(cell));
}

void ChatViewScript::CreateTable() {
  DestroyCells();
  for (size_t i = 0; i < allChatMessages.size(); ++i) {
    AddCell(allChatMessages[i], static_cast<int>(i));
    scroll_ = 0;
  }
  called = true;
}

// Adds a cell for the last message only, so the caller must have appended it to allChatMessages
// first.
void ChatViewScript::UpdateTable() {
  if (allChatMessages.empty()) return;
  AddCell(allChatMessages.back(), static_cast<int>(allChatMessages.size()) - 1);
  After(0.3, [this] {
    called = true;
    if (playMessageSound_) playMessageSound_();
  });
}

void ChatViewScript::Go() {
  if (!dbRef_) return;
  int si = w_.amountDropdown->value(), mi = w_.modeDropdown->value();
  if (si < 0 || si >= static_cast<int>(amountDenominations.size()) || mi < 0 ||
      mi >= static_cast<int>(gameModeDenominaitons.size()))
    return;
  int stake = amountDenominations[static_cast<size_t>(si)];
  int tokens = gameModeDenominaitons[static_cast<size_t>(mi)];
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet || wallet->depositBalance < stake) {
    host::NativePluginManager::Instance(app()).ShowToast("Low Chips Balance");
    return;
  }
  ChatObject o;
  o.amount = stake;
  o.gameMode = tokens;
  o.type = static_cast<int64_t>(MessageType::SelfText);
  o.uid1 = Uid();
  auto* s = app().Find<UserSession>();
  std::string name = s ? s->DisplayName() : "";
  for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.userName = name;
  o.mob = MaskedPhone(wallet->userPhone);
  Json j = o.ToJson();
  // Replaces the local timestamp of 0 with the server's time, which HandleChatMessage needs to
  // tell messages apart.
  j[std::string(kv::schema::chat::kTimestamp)] = db::ServerTimestamp();
  // No cell is added here: the offer comes back through the live query and is drawn like other
  // messages.
  dbRef_->Push().SetValue(j);
  UpdateTimer();
  Every(kRepeat, 1, 1, [this] { UpdateTimer(); });
}

void ChatViewScript::UpdateTimer() {
  // From 30 the calls show 30 down to 0, and the call that finds -1 resets the count, hides the
  // view and ends the repetition.
  if (time < 0) {
    time = ReqExpTime();
    w_.timerView->SetVisible(false);
    Cancel(kRepeat);
    return;
  }
  w_.timerView->SetVisible(true);
  w_.timerText->text = "Looking for a match. \nPlease wait for " + std::to_string(time) + "s...";
  --time;
}

void ChatViewScript::ShowMatchFoundView(const ChatObject& match) {
  w_.matchFoundView->SetVisible(true);
  w_.amountLabel->text = std::to_string(match.amount.value_or(0)) + "," + std::to_string(match.gameMode.value_or(0)) + "g";
  w_.player1Label->text = match.pn1;
  w_.player2Label->text = match.pn2;
  // Kept as a copy, because the caller's message is gone by the time the last countdown call joins
  // it.
  currentMatchObj = match;
  time = ReqExpTime();
  w_.timerView->SetVisible(false);
  // Ends the offer's countdown, whose next call would otherwise make timerView visible again
  // behind the match.
  Cancel(kRepeat);
  UpdateGameStartTimer();
  Every(kRepeat, 1, 1, [this] { UpdateGameStartTimer(); });
}

void ChatViewScript::UpdateGameStartTimer() {
  // Starting at 3, four calls show 3, 2, 1 and 0, and the fifth finds -1 and joins. The count is
  // set back first so that the next match starts at 3 again.
  if (gameStartTime < 0) {
    gameStartTime = 3;
    w_.matchFoundView->SetVisible(false);
    Cancel(kRepeat);
    JoinGame(currentMatchObj);
    return;
  }
  w_.gameStartTimerText->text = "Game starts in " + std::to_string(gameStartTime) + "...";
  --gameStartTime;
}

void ChatViewScript::JoinGame(const ChatObject& match) {
  if (hooks_.beginJoin && !hooks_.beginJoin()) return;
  if (joinGameAction) joinGameAction(match);
}

void ChatViewScript::HideChatCanvas() {
  DestroyCells();
  if (chatreference_) chatreference_->RemoveListener(chat_handle_);
  chatreference_.reset();
  // With dbRef_ empty, OpenPage drops a page still being read and Go posts nothing.
  dbRef_.reset();
  allChatMessages.clear();
  app().State<NotificationFilter>() = {};
  w_.chatCanvas->SetVisible(false);
}

}  // namespace kv::chat
