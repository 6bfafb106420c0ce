/*
 * Connects the lobby's side features to the database, the server and the chat screens. At creation
 * the controller starts its listeners: one for the unread badge, one for notifications once the
 * server has named their path, and one for the support list if the user is an admin. Callbacks
 * check or post through life(), since they can arrive after the controller is gone. The support
 * list and the chat screen share csEndUserID in LobbyShared: a row writes it, and the chat
 * screen's hook reads it. A separate function joins the banner, chat screen and chat list to the
 * menu.
 */
#include "lobby/lobby_extras_script.h"

#include <algorithm>

#include "chat/chat_view_script.h"
#include "chat/cs_chat_script.h"
#include "chat/notification_message_script.h"
#include "chat/p2p_chat_list_script.h"
#include "lobby/main_menu_script.h"
#include "match/flow/sound_manager_script.h"
#include "platform/app.h"
#include "platform/auth/auth_client.h"
#include "platform/engine/widgets.h"
#include "platform/http/api_controller.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

std::string NotificationReferenceOf(const std::string& responseText) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // a broken answer ends as "" like one without a reference.
  auto j = nlohmann::json::parse(responseText, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("reference");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

LobbyExtrasWidgets BuildLobbyExtrasWidgets(Node& menu, Node& profileView) {
  LobbyExtrasWidgets w;
  w.messageNotificationCount = &AddLabel(menu, "messageNotificationCount");
  // Stays hidden until P2PupdateReceived sees a count above zero.
  w.messageNotificationCount->node().SetVisible(false);
  w.contactUsButton = &AddButton(menu, "contactUsButton", "CONTACT US");
  w.registerForTelegramButton = &AddButton(menu, "registerForTelegramButton", "REGISTER ON TELEGRAM");
  w.tutorialVideoButton = &AddButton(menu, "tutorialVideoButton", "HOW TO PLAY");
  w.ludoGroupButton = &AddButton(menu, "ludoGroupButton", "LUDO GROUP");
  w.flappyGroupButton = &AddButton(menu, "flappyGroupButton", "FLAPPY GROUP");
  w.ludoInstructionsButton = &AddButton(menu, "ludoInstructionsButton", "RULES");
  w.installTelegramButton = &AddButton(menu, "installTelegramButton", "INSTALL TELEGRAM");
  w.spinWheelButton = &AddButton(menu, "spinWheelButton", "SPIN & WIN");
  w.nameEditField = &AddInput(profileView, "nameEditField", "NAME", 40);
  w.saveNameButton = &AddButton(profileView, "saveNameButton", "SAVE");
  // A row of the menu (inside csButtonContainer the container would become a view over
  // the menu); shown while the container is, which conf/support switches.
  w.supportChatButton = &AddButton(menu, "supportChatButton", "SUPPORT");
  w.peerChatListButton = &AddButton(menu, "peerChatListButton", "CHATS");
  return w;
}

// Run this with the menu and extras already built: it creates the chat controllers, then hands
// them over through setters and button listeners that keep pointers or references to them.
void AddLobbyChats(Engine& e, Node& root, const LobbyWidgets& w, MainMenuScript& menu, LobbyExtrasScript& extras,
                   const ReferralWidgets& referrals) {
  App& app = e.app();
  // The lobby's sound object: the banner's notification sound and the chat room's
  // new-message sound.
  e.AddController<match::flow::SoundManagerScript>(root.AddChild("SoundManager"));
  // The room chat is optional here; without it only its sound hook is skipped.
  if (auto* room = e.FindController<chat::ChatViewScript>())
    room->SetMessageSound(
        [&app] { match::flow::SoundManagerScript::Play(app, match::flow::SoundManagerScript::Source::Message); });
  auto& banner = e.AddController<chat::NotificationMessageScript>(
      root.AddChild("NotificationMessageScript"), chat::BuildNotificationWidgets(*w.menuScrollView), [&app] {
        match::flow::SoundManagerScript::Play(app, match::flow::SoundManagerScript::Source::NewNotif);
      });
  // The handler holds the banner by reference, so the banner must live as long as extras can
  // deliver notifications.
  extras.SetNotificationHandler([&banner](const chat::ChatObject& m) { banner.HandleNewMessage(m); });

  chat::CSChatHooks hooks;
  // Both hooks read LobbyShared at the time they are called rather than keeping a copy, so a
  // support row picked later still decides which thread is opened.
  hooks.isAdmin = [&app] { return app.State<LobbyShared>().isadmin == 1; };
  hooks.csEndUserID = [&app] { return app.State<LobbyShared>().csEndUserID; };
  chat::CSChatWidgets cw = chat::BuildCSChatWidgets(*w.csCanvas);
  auto& cs = e.AddController<chat::CSChatScript>(root.AddChild("CSChatScript"), cw, hooks);
  cw.backButton->on_click.AddListener([view = w.csCanvas] { view->SetVisible(false); });
  chat::P2PChatListWidgets lw = chat::BuildP2PChatListWidgets(*w.p2pChatListView);
  auto& list = e.AddController<chat::P2PChatListScript>(root.AddChild("P2PChatListScript"), lw);
  lw.backButton->on_click.AddListener([view = w.p2pChatListView] { view->SetVisible(false); });
  menu.SetChatScreens(&cs, &list);

  const auto& xw = extras.widgets();
  xw.supportChatButton->on_click.AddListener([&menu] { menu.ShowCSCanvas(); });
  xw.peerChatListButton->on_click.AddListener([&menu] { menu.ShowPeerChatView(); });
  // The admin list borrows the referral list's canvas, layout and row template; PrepareChatList
  // builds no rows until the layout and template are set.
  extras.SetAdminListViews(referrals.myReferralsCanvas, referrals.allRefVerticalLayout, referrals.refCell);
}

void LobbyExtrasScript::OnCreated() {
  ListenTop2pUpdates();
  GetNotificationReference();
  // The admin flag is read once, here; setting it later does not start the support list by itself.
  if (app().State<LobbyShared>().isadmin == 1) listentochatlistupdates();
}

// Copies the container's visibility to the support button by comparing them each frame, and calls
// SetVisible only on a difference. Without a container the button is left as it is.
void LobbyExtrasScript::OnFrame() {
  const Node* container = menu_.widgets().csButtonContainer;
  if (container && w_.supportChatButton->node().visible() != container->visible())
    w_.supportChatButton->node().SetVisible(container->visible());
}

void LobbyExtrasScript::GetNotificationReference() {
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
  // The request needs both a user id and the wallet's API controller; if either is lacking,
  // nothing is sent and the notification path stays empty.
  if (!wallet || !wallet->apiController || wallet->userID.empty()) return;
  std::string url = app().settings().GetString("server_base") + "/GetNotificationReference";
  nlohmann::json body{{"userId", wallet->userID}, {"v", app().State<LobbyShared>().androidBuildNumber}};
  RunRoutine(wallet->apiController->PostAPI(
      [life = life(), this](const std::string& response) {
        if (life.alive()) SetupNotificationReference(response);
      },
      // With the sign-in token: the answer names where this user's messages appear, so
      // the server functions check who is asking rather than trusting userId.
      nullptr, url, body, true));
}

void LobbyExtrasScript::SetupNotificationReference(const std::string& responseText) {
  std::string reference = NotificationReferenceOf(responseText);
  auto* database = app().Find<db::Database>();
  // A path already stored means a listener is already attached. Ignoring a second answer keeps
  // each message from being counted and shown twice.
  if (reference.empty() || !database || !notification_path_.empty()) return;
  // A reference is a path from the root; one that cannot name a node leaves notifications off.
  while (!reference.empty() && reference.front() == '/') reference.erase(0, 1);
  // A reference made only of slashes, such as "//", is empty by now. Leaving before the path is
  // stored means a later, usable answer can still be accepted.
  if (reference.empty()) return;
  notification_path_ = reference;
  messageNotificationReference = database->Ref(reference);
  messageNotificationReference.OnChildAdded(
      [life = life(), this](const db::Error& e, const db::DataSnapshot& s, const std::string&) {
        if (life.alive()) MessageNotificationReference_ChildChanged(e, s);
      });
}

void LobbyExtrasScript::MessageNotificationReference_ChildChanged(const db::Error& error, const db::DataSnapshot& child) {
  if (error) return;
  std::string text = child.GetRawJsonValue();
  if (text.size() <= 2) return;  // missing, or an empty object
  Log(text);
  auto message = chat::ChatObject::FromJson(child.Value());
  if (!message) {
    Log("notification not a chat message: " + text);
    return;
  }
  Log(std::to_string(message->amount.value_or(0)) + " ," + std::to_string(message->gameMode.value_or(0)));
  // Counts the records that parsed, whether or not a handler is set; errors, empty children and
  // unreadable records return earlier.
  ++notifications_;
  if (notify_) notify_(*message);
}

void LobbyExtrasScript::ListenTop2pUpdates() {
  auto* database = app().Find<db::Database>();
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
  // The user id is a segment of the path below, so without one there is no node to watch.
  if (!database || !wallet || wallet->userID.empty()) return;
  unreadRef_ = database->Ref(schema::Path({schema::kUsers, wallet->userID, schema::user::kPeerChats, schema::peer_chats::kUnread}));
  unreadRef_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (life.alive() && !e) P2PupdateReceived(s.Value());
  });
}

// Accepts the count as an integer, a float or text, and treats other types, including null, as 0.
// A value of 2.9 becomes 2, "7" becomes 7, and "abc" makes stoll throw and becomes 0.
void LobbyExtrasScript::P2PupdateReceived(const nlohmann::json& value) {
  long long n = 0;
  if (value.is_number_integer()) n = value.get<long long>();
  else if (value.is_number_float()) n = static_cast<long long>(value.get<double>());
  else if (value.is_string()) {
    try {
      n = std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      n = 0;
    }
  }
  // Zero or a negative count hides the badge and leaves its old text in place, unseen until the
  // next positive count replaces it.
  w_.messageNotificationCount->node().SetVisible(n > 0);
  if (n > 0) w_.messageNotificationCount->text = std::to_string(n);
}

void LobbyExtrasScript::ContactUsAction() { engine().OpenBrowser(menu_.CreateTelegramRegistrationLink()); }
void LobbyExtrasScript::RegisterForTelegram() { engine().OpenBrowser(menu_.CreateTelegramRegistrationLink()); }
void LobbyExtrasScript::ShowTutorialVideo() { engine().OpenBrowser(menu_.tutorialLink); }
void LobbyExtrasScript::OpenLudoGroup() { engine().OpenBrowser(app().settings().GetString("ludo_group_url")); }
void LobbyExtrasScript::OpenFlappyGroup() { engine().OpenBrowser(app().settings().GetString("flappy_group_url")); }
void LobbyExtrasScript::OpenLudoInstructions() {
  engine().OpenBrowser(app().settings().GetString("web_domain") + "/tele_rules.htm");
}
void LobbyExtrasScript::InstallTelegram() { engine().OpenBrowser(app().settings().GetString("telegram_store_url")); }

void LobbyExtrasScript::EditUserName(const std::string& newName) {
  auto* client = app().Find<auth::AuthClient>();
  if (!client) return;
  // The outcome is not examined; the greeting keeps its text until the next lobby start.
  client->UpdateProfile(newName, client->PhotoUrl(), [](const auth::AuthOutcome&) {});
}

// ---------------------------------------------------------------- admin mode

void LobbyExtrasScript::listentochatlistupdates() {
  // The watched node serves only as a signal: its value is ignored, and each event without an
  // error makes ChatListUpdated read the list anew.
  auto* database = app().Find<db::Database>();
  if (!database) return;
  namespace sp = schema::support;
  chatListChangedRef_ = database->Ref(schema::Path({schema::kSupportThreads, sp::kList, sp::kChanged}));
  chatListChangedRef_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot&) {
    if (!life.alive()) return;
    if (e) {
      Log("support chat list: not readable (" + e.message + ")");
      return;
    }
    ChatListUpdated();
  });
}

void LobbyExtrasScript::ChatListUpdated() {
  auto* database = app().Find<db::Database>();
  if (!database) return;
  namespace sp = schema::support;
  // Ordering by time and keeping the last ten selects the newest chats, but in rising order, which
  // is why the rows are reversed below.
  database->Ref(schema::Path({schema::kSupportThreads, sp::kList, sp::kChats}))
      .OrderByChild(std::string(sp::kTime))
      .LimitToLast(10)
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (e) {
          // This callback runs on a worker, so even the log line goes through life.Post, which
          // carries the work to the main thread.
          life.Post([this, why = e.message] { Log("support chat list: not readable (" + why + ")"); });
          return;
        }
        // Rows are collected in a local vector so that the worker touches no member of the
        // controller.
        std::vector<Refobj> rows;
        for (const auto& child : s.Children()) {
          Refobj r;
          // The child's key is the user's id; it is shown in the row and later becomes
          // csEndUserID.
          r.mo = child.Key();
          const auto v = child.Value();
          // On a value that is not an object, find returns end(), so the row is kept with an empty
          // name.
          if (auto n = v.find(std::string(sp::kName)); v.is_object() && n != v.end() && n->is_string())
            r.n = n->get<std::string>();
          rows.push_back(std::move(r));
        }
        std::reverse(rows.begin(), rows.end());  // newest first
        // The rows and the cells are replaced in one main-thread task, so a button's index refers
        // to the list it was built from.
        life.Post([this, rows = std::move(rows)] {
          allrefs = rows;
          if (adminCanvas_) adminCanvas_->SetVisible(true);
          PrepareChatList();
        });
      });
}

// Rebuilds the whole list from allrefs instead of updating rows in place; the old cells go first,
// even when no template is set to make new ones.
void LobbyExtrasScript::PrepareChatList() {
  for (auto& cell : adminChatCells) {
    // Hiding the row first takes it off the screen whenever the engine actually removes the node.
    cell.node->SetVisible(false);
    engine().Destroy(*cell.node);
  }
  adminChatCells.clear();
  if (!adminCell_ || !adminLayout_) return;
  for (size_t i = 0; i < allrefs.size(); ++i) {
    Node& node = engine().CloneTree(*adminCell_, adminLayout_);
    MyRefCellScript cell;
    cell.node = &node;
    // Each part of the template is optional: a child that is not found leaves its pointer null,
    // and the steps below skip it.
    if (Node* n = node.Find("username")) cell.username = n->Get<Label>();
    if (Node* n = node.Find("mobilenumber")) cell.mobilenumber = n->Get<Label>();
    if (Node* n = node.Find("test")) cell.test = n->Get<Button>();
    if (cell.username) cell.username->text = allrefs[i].n;
    if (cell.mobilenumber) cell.mobilenumber->text = allrefs[i].mo;  // the user's id, unmasked
    if (cell.test) {
      // The row's position, as text, serves as both the button's node name and the handler's
      // argument. The listener keeps its own copy, since this string ends with the loop pass.
      const std::string index = std::to_string(i);
      cell.test->node().SetName(index);
      cell.test->on_click.AddListener([life = life(), this, index] {
        if (life.alive()) SwitchButtonHandler(index);
      });
    }
    // Shown only once filled in, and explicitly, so the row appears even if the template it was
    // cloned from is hidden.
    node.SetVisible(true);
    adminChatCells.push_back(cell);
  }
}

// Turns the row's text index back into an entry of allrefs. With three rows, "2" opens the third,
// "3" fails the bounds check, and "x" makes stoul throw; the last two do nothing.
void LobbyExtrasScript::SwitchButtonHandler(const std::string& rowIndex) {
  size_t i = 0;
  try {
    i = static_cast<size_t>(std::stoul(rowIndex));
  } catch (const std::exception&) {
    return;
  }
  if (i >= allrefs.size()) return;
  // The chat screen opens qv3/<csEndUserID> for a support chat.
  app().State<LobbyShared>().csEndUserID = allrefs[i].mo;
  // The id must be stored before the canvas is shown, because the chat screen gets it from
  // LobbyShared through its hook, not as an argument.
  menu_.ShowCSCanvas();
}

}  // namespace kv::lobby
