/*
 * Shows the user's person-to-person chats, newest first, and keeps the list current while it is
 * open. InitializeListing requests the latest entries; OpenList stores them in allChatMessages,
 * draws them and attaches one listener for changed entries and one for added ones. Both listeners
 * update that vector, sort it again and redraw through CreateTable, which reuses the existing
 * cells. A click on a cell passes its entry to the callback given to InitializeListing.
 * HideChatCanvas ends the listening and empties everything.
 */
#include "chat/p2p_chat_list_script.h"

#include <algorithm>

#include "chat/cs_chat_script.h"
#include "chat/game_chat_cell.h"
#include "chat/notification_message_script.h"
#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/http/session.h"
#include "platform/schema.h"

namespace kv::chat {

namespace sch = kv::schema;

P2PChatListCell::P2PChatListCell(Node& parent, int position) {
  node = &parent.AddChild("listCell" + std::to_string(position));
  userNameLabel = &AddLabel(*node, "userNameLabel");
  usermMobLabel = &AddLabel(*node, "usermMobLabel");
  messageLabel = &AddLabel(*node, "messageLabel");
  timestampLabel = &AddLabel(*node, "timestampLabel");
  initialsLabel = &AddLabel(*node, "initialsLabel");
  newMessageIndicatorImage = AddPanel(*node, "newMessageIndicatorImage").Get<ImageView>();
  startChatButton = &AddButton(*node, "startChatButton", "CHAT");
}

void P2PChatListCell::ConfigureListCell(const P2PChatInfoObj& entry,
                                        std::function<void(const P2PChatInfoObj&)> action) {
  startChatAction = std::move(action);
  infoObj = entry;
  userNameLabel->text = entry.n;
  usermMobLabel->text = entry.m;
  messageLabel->text = entry.txt;
  initialsLabel->text = entry.n.empty() ? "" : entry.n.substr(0, 1);
  timestampLabel->text = ChatTime(entry.ts);
  // Equal times count as read. With ts 1500, an r_ts of 2000 gives the grey colours and an r_ts of
  // 1000 the bright ones.
  bool read = entry.r_ts >= entry.ts;
  messageLabel->color = HexColor::getColorWithHex(read ? "828282" : "DBDBDB");
  newMessageIndicatorImage->color = HexColor::getColorWithHex(read ? "828282" : "FCFF00");
  // CreateTable configures the same cell again on each redraw; without this, one click would open
  // the chat several times.
  startChatButton->on_click.RemoveAllListeners();
  startChatButton->on_click.AddListener([this] { StartChat(); });
}

void P2PChatListCell::StartChat() {
  if (startChatAction) startChatAction(infoObj);
}

P2PChatListWidgets BuildP2PChatListWidgets(Node& canvas) {
  P2PChatListWidgets w;
  w.chatCanvas = &AddView(canvas, "p2pChatListCanvas");
  w.backButton = &AddButton(*w.chatCanvas, "backButton", "BACK");
  w.verticalLayout = &w.chatCanvas->AddChild("scrollView").AddChild("verticalLayout");
  return w;
}

std::string P2PChatListScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

void P2PChatListScript::OnEnded() { StopListening(); }

// Runs when the list opens and again when it closes, so that a count written while the list was on
// screen is reset too.
void P2PChatListScript::ClearUnread() {
  auto* db = app().Find<db::Database>();
  if (db && !Uid().empty())
    db->Ref(sch::UserMember(Uid(), sch::Join(sch::user::kPeerChats, sch::peer_chats::kUnread))).SetValue(0);
}

// The sort is stable, so entries with the same time keep their relative order. CreateTable draws
// in vector order, so this has to run before it whenever entries were added or replaced.
void P2PChatListScript::SortNewestFirst() {
  std::stable_sort(allChatMessages.begin(), allChatMessages.end(),
                   [](const P2PChatInfoObj& a, const P2PChatInfoObj& b) { return a.ts > b.ts; });
}

void P2PChatListScript::InitializeListing(std::function<void(const P2PChatInfoObj&)> openChat) {
  if (!bound_) {
    bound_ = true;
    w_.backButton->on_click.AddListener([this] { HideChatCanvas(); });
  }
  auto* db = app().Find<db::Database>();
  // Without a database or a signed-in user the canvas is not shown and no state changes, apart
  // from the back button's binding.
  if (!db || Uid().empty()) return;
  ClearUnread();
  startChatAction = std::move(openChat);
  StopListening();
  dbRef_ = db->Ref(sch::Path({sch::kUsers, Uid(), sch::user::kPeerChats, sch::peer_chats::kList}));
  w_.chatCanvas->SetVisible(true);
  auto ref = *dbRef_;
  // Ordering by the entry time makes the limit keep the most recently active chats rather than
  // those with the highest keys.
  ref.OrderByChild(std::string(sch::peer_entry::kTime))
      .LimitToLast(kListSize)
      .GetValue([life = life(), this, ref](const db::Error& e, const db::DataSnapshot& s) {
        life.Post([this, ref, e, s] { OpenList(ref, e, s); });
      });
}

void P2PChatListScript::OpenList(const db::DatabaseReference& ref, const db::Error& e, const db::DataSnapshot& s) {
  {
    {
      // The answer is dropped when the list was closed in the meantime, or when it belongs to
      // another user's path.
      if (!dbRef_ || dbRef_->Path() != ref.Path()) return;
      if (!e) {
        Log("all initial data" + s.GetRawJsonValue());
        for (const auto& child : s.Children()) {
          Log("all keys " + child.Key());
          // An entry that cannot be read is skipped without affecting the others. After a failed
          // read the list starts empty, yet the listeners below are still attached.
          if (auto entry = P2PChatInfoFromJson(child.Value(), child.Key())) allChatMessages.push_back(*entry);
        }
      }
      SortNewestFirst();
      CreateTable();
      chatChangedReference_ = ref;
      chatAddedReference_ = ref.OrderByKey().LimitToLast(1);
      changed_handle_ = chatChangedReference_->OnChildChanged(
          [l = this->life(), this](const db::Error& err, const db::DataSnapshot& c, const std::string&) {
            if (l.alive()) HandleListChanged(err, c);
          });
      added_handle_ = chatAddedReference_->OnChildAdded(
          [l = this->life(), this](const db::Error& err, const db::DataSnapshot& c, const std::string&) {
            if (l.alive()) ChatChangedReference_ChildAdded(err, c);
          });
    }
  }
}

// Replaces the entry with the same uid, or adds it if it was not loaded. With A at 300, B at 200
// and C at 100, a change of C to 400 gives the order C, A, B.
void P2PChatListScript::HandleListChanged(const db::Error& e, const db::DataSnapshot& child) {
  if (e) return;
  auto entry = P2PChatInfoFromJson(child.Value(), child.Key());
  Log(" changed data " + child.Key());
  if (!entry) return;
  std::erase_if(allChatMessages, [&](const P2PChatInfoObj& o) { return o.uid == entry->uid; });
  allChatMessages.push_back(*entry);
  SortNewestFirst();
  CreateTable();
}

void P2PChatListScript::ChatChangedReference_ChildAdded(const db::Error& e, const db::DataSnapshot& child) {
  if (e) return;
  Log(" added data " + child.GetRawJsonValue() + "  aur key = " + child.Key());
  auto entry = P2PChatInfoFromJson(child.Value(), child.Key());
  if (!entry) return;
  // The added-listener's query covers the last key, which may already have been loaded with the
  // page; such an entry is not added twice.
  for (const auto& o : allChatMessages)
    if (o.uid == entry->uid) return;
  allChatMessages.push_back(*entry);
  SortNewestFirst();
  CreateTable();
}

// Cells are matched to entries by position, and new ones are made just for positions beyond the
// existing cells: three cells and four entries create one. No surplus cells need removing, because
// the vector does not shrink between redraws; HideChatCanvas clears entries and cells together.
void P2PChatListScript::CreateTable() {
  for (size_t i = 0; i < allChatMessages.size(); ++i) {
    if (i >= allChatCells.size())
      allChatCells.push_back(std::make_unique<P2PChatListCell>(*w_.verticalLayout, static_cast<int>(i)));
    allChatCells[i]->ConfigureListCell(allChatMessages[i], startChatAction);
  }
}

// Each handle belongs to its own query, so it is removed there before the query is dropped. A
// repeated call finds both empty and does nothing.
void P2PChatListScript::StopListening() {
  if (chatChangedReference_) chatChangedReference_->RemoveListener(changed_handle_);
  if (chatAddedReference_) chatAddedReference_->RemoveListener(added_handle_);
  chatChangedReference_.reset();
  chatAddedReference_.reset();
}

void P2PChatListScript::HideChatCanvas() {
  // Nodes are destroyed through the cells' pointers, so this must precede clearing the cells.
  for (auto& c : allChatCells) engine().Destroy(*c->node);
  allChatCells.clear();
  ClearUnread();
  StopListening();
  // With dbRef_ empty, OpenList discards an answer that arrives after closing.
  dbRef_.reset();
  allChatMessages.clear();
  w_.chatCanvas->SetVisible(false);
}

}  // namespace kv::chat
