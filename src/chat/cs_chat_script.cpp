/*
 * Runs one chat screen over a realtime database: it loads a page of messages, builds a cell per
 * message, then listens for newer ones. InitializeChat picks the message path, from the entry,
 * from a lookup of the user's list entry, or from the support thread, and
 * PrepareChatWithRootReference turns it into dbRef_. From there OpenList fills allChatMessages and
 * attaches the listener, and HandleChatMessage appends what arrives. dbRef_ decides how
 * SendMessage writes: set, it pushes to the open thread; unset, the message goes into the peer
 * entry to start the chat. HideChatCanvas resets this shared state.
 */
#include "chat/cs_chat_script.h"

#include <cctype>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"

namespace kv::chat {

namespace {
using Json = nlohmann::json;
namespace sch = kv::schema;

std::optional<int64_t> WholeOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return kv::WholeNumberOrText(*it);
}
// Fails on a present value that is not a string. A missing or null member counts as fine and
// leaves out untouched, so the field keeps its default.
bool StringOk(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
}  // namespace

std::optional<P2PChatInfoObj> P2PChatInfoFromJson(const Json& j, const std::string& key) {
  if (!j.is_object()) return std::nullopt;
  P2PChatInfoObj e;
  if (!StringOk(j, "n", e.n) || !StringOk(j, "m", e.m) || !StringOk(j, "cid", e.cid) || !StringOk(j, "txt", e.txt))
    return std::nullopt;
  // The two times are optional like the strings, but a time that is present and cannot be read as
  // a whole number rejects the entire entry.
  for (auto [name, field] : {std::pair<const char*, int64_t*>{"ts", &e.ts}, {"r_ts", &e.r_ts}}) {
    if (!j.contains(name)) continue;
    auto v = WholeOf(j, name);
    if (!v) return std::nullopt;
    *field = *v;
  }
  e.uid = key;
  return e;
}

// Turns the general lobby cell into a plain text cell by hiding the start button. Old click
// listeners are removed first, so configuring a cell twice does not copy twice. The text is
// captured by value because the listener outlives the message reference.
void ConfigureCSChatCell(GameChatCell& cell, const ChatObject& message, std::function<void(const std::string&)> copy) {
  cell.timeLabel->text = ChatTime(message.timestamp);
  cell.chatobj = message;
  cell.gameTextLabel->text = message.customText;
  cell.startGameButton->node().SetVisible(false);
  cell.copyTextButton->node().SetVisible(true);
  cell.copyTextButton->on_click.RemoveAllListeners();
  cell.copyTextButton->on_click.AddListener([copy = std::move(copy), text = message.customText] {
    if (copy) copy(text);
  });
}

// The list and the input row sit inside chatContainerCanvas, while the title and back button hang
// directly on the canvas. Moving the container for the keyboard therefore leaves the title and
// back button in place.
CSChatWidgets BuildCSChatWidgets(Node& canvas) {
  CSChatWidgets w;
  w.chatCanvas = &AddView(canvas, "csChatCanvas");
  Node& c = *w.chatCanvas;
  w.titleText = &AddLabel(c, "titleText");
  w.backButton = &AddButton(c, "backButton", "BACK");
  w.chatContainerCanvas = &c.AddChild("chatContainerCanvas");
  w.scrollView = &w.chatContainerCanvas->AddChild("scrollView");
  w.verticalLayout = &w.scrollView->AddChild("verticalLayout");
  w.chatTextField = &AddInput(*w.chatContainerCanvas, "chatTextField", "Type a message");
  w.sendButton = &AddButton(*w.chatContainerCanvas, "sendButton", "SEND");
  return w;
}

void CSChatScript::OnCreated() {}

void CSChatScript::OnEnded() { StopListening(); }

// Returns an empty string without a signed-in session; callers take that to mean there is no path
// to read or write.
std::string CSChatScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

// Needs both a signed-in user and a peer uid, otherwise it is empty. Besides addressing the entry,
// the result is compared before and after a database read to tell whether the same chat is still
// open.
std::string CSChatScript::EntryPath() const {
  return chatInfoObj && !Uid().empty() && !chatInfoObj->uid.empty() ? sch::PeerEntryPath(Uid(), chatInfoObj->uid) : "";
}

// May be called again for every chat opened on this screen; bound_ keeps the button and input
// listeners from being added a second time.
void CSChatScript::InitializeChat(std::optional<P2PChatInfoObj> entry) {
  if (!bound_) {
    bound_ = true;
    w_.backButton->on_click.AddListener([this] { HideChatCanvas(); });
    w_.chatTextField->on_submit.AddListener([this](const std::string& t) { TFSubmit(t); });
    w_.sendButton->on_click.AddListener([this] { SendMessage(); });
  }
  w_.chatCanvas->SetVisible(true);
  if (entry && !entry->cid.empty()) {
    chatInfoObj = entry;
    UpdateUI();
    PrepareChatWithRootReference(entry->cid);
  } else if (entry) {
    // Must be set before GetChatDetailsForUser, which builds its path from this entry's uid. Until
    // a cid is found dbRef_ is not set here, so a message sent now takes the chat-creating branch
    // of SendMessage.
    chatInfoObj = entry;
    GetChatDetailsForUser();
    UpdateUI();
  } else {
    chatInfoObj.reset();
    std::string end_user = hooks_.csEndUserID ? hooks_.csEndUserID() : "";
    // The picked user wins over the signed-in one. If both are empty, an empty path is passed on
    // and PrepareChatWithRootReference opens nothing.
    std::string thread_user = end_user.empty() ? Uid() : end_user;
    UpdateUI();
    PrepareChatWithRootReference(thread_user.empty() ? "" : "/" + sch::SupportThreadPath(thread_user));
  }
}

void CSChatScript::UpdateUI() {
  std::string title = "ADMIN";
  if (chatInfoObj && !chatInfoObj->n.empty()) {
    title = chatInfoObj->n;
    // The cast to unsigned char is required: toupper is undefined for negative char values, which
    // bytes of non-ASCII names can be.
    for (auto& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  w_.titleText->text = title;
}

void CSChatScript::GetChatDetailsForUser() {
  auto* db = app().Find<db::Database>();
  std::string path = EntryPath();
  if (!db || path.empty()) return;
  db->Ref(path).GetValue([life = life(), this, path](const db::Error& e, const db::DataSnapshot& s) {
    life.Post([this, path, e, s] {
      // The user may have closed this chat or opened another while the read was under way. The
      // path captured at the start no longer matches then, and the late answer is dropped.
      if (e || EntryPath() != path) return;
      auto found = P2PChatInfoFromJson(s.Value(), s.Key());
      if (!found || found->cid.empty()) return;  // the first message sent creates the chat
      chatInfoObj = found;
      Log("key0" + found->cid);
      UpdateUI();
      PrepareChatWithRootReference(found->cid);
    });
  });
}

void CSChatScript::PrepareChatWithRootReference(const std::string& path) {
  if (path.empty()) {
    Log("12341234");
    return;
  }
  Log("asdfasdf " + path);
  auto* db = app().Find<db::Database>();
  if (!db) return;
  // The old listener has to go before dbRef_ changes, or messages of the previous thread would
  // keep arriving in this one.
  StopListening();
  dbRef_ = db->Root().Child(path);
  // The copy travels with the request so that OpenList can tell which thread the answer belongs
  // to. A failed read is passed on as an empty value: no history is shown, but the listener is
  // still attached.
  auto ref = *dbRef_;
  ref.OrderByKey().LimitToLast(kPageSize).GetValue(
      [life = life(), this, ref](const db::Error& e, const db::DataSnapshot& s) {
        life.Post([this, ref, e, s] { OpenList(ref, e ? Json() : s.Value()); });
      });
}

void CSChatScript::OpenList(const db::DatabaseReference& ref, const Json& v) {
  {
    // Drops a page that arrives after the screen was closed (dbRef_ empty) or switched to another
    // thread (different path).
    if (!dbRef_ || dbRef_->Path() != ref.Path()) return;
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it)
        if (auto m = ChatObject::FromJson(it.value())) allChatMessages.push_back(*m);
    CreateTable();
    // Listening starts after the page is in allChatMessages, so that HandleChatMessage can
    // recognise the newest message, which this one-item query also covers.
    chatreference_ = ref.OrderByKey().LimitToLast(1);
    chat_handle_ = chatreference_->OnChildAdded(
        [l = this->life(), this](const db::Error& err, const db::DataSnapshot& child, const std::string&) {
          if (l.alive()) HandleChatMessage(err, child);
        });
  }
}

void CSChatScript::HandleChatMessage(const db::Error& e, const db::DataSnapshot& child) {
  if (e) return;
  host::NativePluginManager::Instance(app()).HideLoader();
  std::string raw = child.GetRawJsonValue();
  // Two characters or fewer hold no message, for example {} or an empty JSON string.
  if (raw.size() <= 2) return;
  auto m = ChatObject::FromJson(child.Value());
  if (!m) {
    Log("chat message not readable: " + raw);
    return;
  }
  // The timestamp serves as a message's identity here: one already listed is not added again,
  // which keeps the last message of the loaded page from showing twice.
  for (const auto& seen : allChatMessages)
    if (seen.timestamp == m->timestamp) return;
  allChatMessages.push_back(*m);
  UpdateTable();
}

void CSChatScript::DestroyCells() {
  for (auto& c : allChatCells) {
    c->node->SetVisible(false);
    engine().Destroy(*c->node);
  }
  allChatCells.clear();
}

// Sides are chosen by sender: a message whose uid1 differs from the signed-in user gets the Admin
// template, also in person-to-person chats.
void CSChatScript::AddCell(const ChatObject& m, int position) {
  CellTemplate t = m.uid1 != Uid() ? CellTemplate::Admin : CellTemplate::Self;
  auto cell = std::make_unique<GameChatCell>(*w_.verticalLayout, t, position);
  ConfigureCSChatCell(*cell, m, [this](const std::string& text) {
    auto& host = host::NativePluginManager::Instance(app());
    host.CopyText(text);
    host.ShowToast("Text Copied to clipboard");
  });
  allChatCells.push_back(std::move(cell));
}

// Rebuilds the table from scratch, numbering cells from 0; UpdateTable later continues that
// numbering.
void CSChatScript::CreateTable() {
  DestroyCells();
  for (size_t i = 0; i < allChatMessages.size(); ++i) {
    AddCell(allChatMessages[i], static_cast<int>(i));
    scroll_ = 0;
  }
  called = true;
}

// Appends a cell for the last message alone, so the caller must have pushed it to allChatMessages
// first. After a page of 50 (positions 0 to 49) the next message gets position 50.
void CSChatScript::UpdateTable() {
  if (allChatMessages.empty()) return;
  AddCell(allChatMessages.back(), static_cast<int>(allChatMessages.size()) - 1);
  After(0.3, [this] { called = true; });
}

// The submitted text is ignored, as SendMessage reads the field itself; the button and the
// keyboard thus share one path.
void CSChatScript::TFSubmit(const std::string&) {
  StartListenForKeyboardFrame();
  SendMessage();
}

// Adds no cell itself: a message pushed to the open thread appears once the listener reports it.
// An empty field sends nothing.
void CSChatScript::SendMessage() {
  std::string text = w_.chatTextField->text();
  if (text.empty()) return;
  w_.chatTextField->SetTextQuietly("");
  ChatObject o;
  o.customText = text;
  bool admin = hooks_.isAdmin && hooks_.isAdmin();
  o.type = static_cast<int64_t>(admin ? MessageType::AdminText : MessageType::SelfText);
  o.uid1 = Uid();
  if (chatInfoObj) o.uid2 = chatInfoObj->uid;
  auto* s = app().Find<UserSession>();
  std::string name = s ? s->DisplayName() : "";
  for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.userName = name;
  Json j = o.ToJson();
  // Replaces whatever time ToJson wrote with the server's, so that message times do not depend on
  // the device clock.
  j[std::string(sch::chat::kTimestamp)] = db::ServerTimestamp();
  if (dbRef_) {
    dbRef_->Push().SetValue(j);
  } else if (chatInfoObj) {
    // The first message also tells the server the name this user knows the peer by.
    if (!chatInfoObj->n.empty()) j[std::string(sch::chat::kName2)] = chatInfoObj->n;
    host::NativePluginManager::Instance(app()).ShowLoader();
    InitiateP2PChat(j);
  }
}

void CSChatScript::InitiateP2PChat(const Json& message) {
  auto* db = app().Find<db::Database>();
  std::string path = EntryPath();
  if (!db || path.empty()) return;
  // The wait begins when the write completes, not when it is issued.
  db->Ref(path).SetValue(message, [life = life(), this](const db::Error&) {
    life.Post([this] { After(kChatCreatedWait, [this] { HandleChatIDCreated(); }); });
  });
}

void CSChatScript::HandleChatIDCreated() {
  auto* db = app().Find<db::Database>();
  std::string path = EntryPath();
  // If the chat was closed during the wait, chatInfoObj is empty, so the path is empty too and
  // nothing is read.
  if (!db || path.empty()) return;
  db->Ref(path).GetValue([life = life(), this, path](const db::Error& e, const db::DataSnapshot& s) {
    life.Post([this, path, e, s] {
      if (e || EntryPath() != path) return;
      Log("changed data" + s.GetRawJsonValue());
      auto found = P2PChatInfoFromJson(s.Value(), s.Key());
      if (!found) return;
      chatInfoObj = found;
      Log("key" + found->cid + " aur " + found->txt);
      host::NativePluginManager::Instance(app()).HideLoader();
      UpdateUI();
      PrepareChatWithRootReference(found->cid);
    });
  });
}

// Applies to chats that have a peer entry and a cid; the support chat has no chatInfoObj and
// writes nothing.
void CSChatScript::PerformMarkReadActions() {
  auto* db = app().Find<db::Database>();
  if (!db || !chatInfoObj || chatInfoObj->cid.empty() || EntryPath().empty()) return;
  db->Ref(EntryPath()).Child(sch::peer_entry::kRead).SetValue(db::ServerTimestamp());
}

// May be called repeatedly: chat_handle_ counts as valid only while chatreference_ is set, and
// both are given up together here.
void CSChatScript::StopListening() {
  if (chatreference_) chatreference_->RemoveListener(chat_handle_);
  chatreference_.reset();
}

void CSChatScript::HideChatCanvas() {
  DestroyCells();
  // Has to run before chatInfoObj is reset, since the entry path comes from it. Resetting dbRef_
  // below also makes OpenList ignore a page still on its way.
  PerformMarkReadActions();
  StopListening();
  dbRef_.reset();
  allChatMessages.clear();
  chatInfoObj.reset();
  w_.chatCanvas->SetVisible(false);
}

void CSChatScript::StartListenForKeyboardFrame() {
  After(0.7, [this] { Getsize(); });
}

void CSChatScript::Getsize() { shouldCheckForKeyboardFrame = true; }

// Polls the keyboard height until two successive frames agree, then stops. With previousHeight 10
// and readings 0, 300, 300, the first two frames move the container and the third clears the flag.
void CSChatScript::OnFrame() {
  if (called) {
    scroll_ -= static_cast<float>(engine().frame_time());
    if (scroll_ <= 0) {
      scroll_ = 0;
      called = false;
    }
  }
  if (!shouldCheckForKeyboardFrame) return;
  int h = host::NativePluginManager::Instance(app()).GetKeyboardSize();
  currentHeight = h;
  if (h == previousHeight) shouldCheckForKeyboardFrame = false;
  containerPositionTransform = Vec3{0, static_cast<float>(h), 0};
  w_.chatContainerCanvas->SetLocalPosition(containerPositionTransform);
  previousHeight = h;
}

}  // namespace kv::chat
