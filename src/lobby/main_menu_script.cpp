/*
 * Runs the lobby menu: it starts the scene, reads the remote configuration and answers the menu's
 * buttons. StartSequence binds the wallet and registers listeners before ReadConfig sends its
 * reads; the answers are posted to the main thread, where the Apply methods store them and raise
 * flags. OnFrame takes those flags and does the visible work, such as opening the menu, hiding the
 * loader or repeating a room search. Stakes, build number and request expiry live in LobbyShared,
 * which belongs to the App, while values a match needs go to the match context.
 */
#include "lobby/main_menu_script.h"

#include <algorithm>
#include <cctype>

#include "chat/cs_chat_script.h"
#include "chat/p2p_chat_list_script.h"
#include "platform/app.h"
#include "platform/assert.h"
#include "platform/auth/auth_client.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "platform/text.h"
#include "wallet/kv_user_balance_utility.h"
#include "wallet/transaction_history_view.h"
#include "wallet/withdraw_view.h"

namespace kv::lobby {

using wallet::KvUserBalanceUtility;

namespace {

// The lobby reads its configuration numbers in either form, a JSON number or a decimal
// text (the update rule writes its numbers as text).
std::optional<std::vector<int>> IntList(const Json& v) {
  // All or nothing: one bad entry rejects the whole list, so [10, "20"] gives {10, 20} but [10,
  // -1] gives nullopt. An empty array gives an empty list, not nullopt. The ceiling of 10000000
  // keeps the narrowing to int lossless and leaves room for the winnings: four times the ceiling
  // is 40000000, well inside a 32-bit int.
  if (!v.is_array()) return std::nullopt;
  std::vector<int> out;
  for (const auto& e : v) {
    auto i = WholeNumberOrText(e);
    if (!i || *i < 0 || *i > 10000000) return std::nullopt;
    out.push_back(static_cast<int>(*i));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

match::MatchContext& MainMenuScript::ctx() const { return match::Context(app()); }

// Takes the build number from the settings once, on first use, with 40 when there is no such
// setting. The state is the App's, not this controller's, so a new lobby finds the values the last
// one left.
LobbyShared& MainMenuScript::shared() const {
  auto& s = app().State<LobbyShared>();
  if (!s.initialised) {
    s.initialised = true;
    s.androidBuildNumber = static_cast<int>(app().settings().GetInt("build_number", 40));
  }
  return s;
}

void MainMenuScript::Toast(const std::string& text) { host::NativePluginManager::Instance(app()).ShowToast(text); }
void MainMenuScript::TrackEvent(const std::string& name) { services::Analytics::Of(app()).TrackEvent(name); }
void MainMenuScript::TrackEvent(const std::string& name, const std::string& param, int64_t value) {
  services::Analytics::Of(app()).TrackEvent(name, param, value);
}
void MainMenuScript::ShowLoader() { host::NativePluginManager::Instance(app()).ShowLoader(); }
void MainMenuScript::HideLoader() { host::NativePluginManager::Instance(app()).HideLoader(); }
void MainMenuScript::LogNative(const std::string& text) { host::NativePluginManager::Instance(app()).LogNative(text); }

std::string MainMenuScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

LudoPlayer MainMenuScript::OwnRecord() const {
  LudoPlayer p;
  auto* s = app().Find<UserSession>();
  if (s && s->SignedIn()) p.ConfigurePlayerForSelf(s->DisplayName(), s->PhotoUrl(), s->Uid());
  else p.assignedColor = "RED";
  return p;
}

MainMenuScript::~MainMenuScript() = default;

// ---------------------------------------------------------------- start

void MainMenuScript::OnCreated() {
  host::NativePluginManager::Instance(app());
  StartSequence();
}

// The order matters in places: the wallet is bound before its balances are requested, the database
// root is taken before anything that reads through it, and the drop-downs are emptied before
// ReadConfig can bring their options.
void MainMenuScript::StartSequence() {
  auto* walletObj = KvUserBalanceUtility::Instance(app());
  // 1. bind the wallet (RegisterLobbyScene puts one on the scene before this controller)
  KV_ASSERT(walletObj, "the lobby scene carries a wallet");
  if (walletObj) walletObj->SetupUserData();
  // 2. frame rate
  engine().SetFrameRate(60);
  // 3. database root
  if (auto* db = app().Find<db::Database>()) reference = db->Root();
  // 4. views
  w_.waitCanvas->SetVisible(false);
  w_.loadingView->SetVisible(true);
  w_.ludoDisplayView->SetVisible(true);
  w_.menuScrollView->SetVisible(false);
  // 5. deep links
  LogNative("dynamic link");
  // The returned handle is kept so that OnEnded can remove the listener; the life test covers a
  // call that comes after the end.
  link_listener_ = services::DeepLinks::Of(app()).on_link.AddListener([life = life(), this](const std::string& url) {
    if (life.alive()) OnDynamicLink(url);
  });
  LogNative("dynamic links done");
  // 6. rooted-device check
  {
    auto& bridge = host::NativePluginManager::Instance(app());
    if (bridge.host()) {
      // Installed before checkForRoot is called, so that an answer given at once still finds a
      // receiver. Without a host, root_receiver_ stays -1 and OnEnded has nothing to clear.
      root_receiver_ = bridge.host()->SetRootStatusReceiver([life = life(), this](bool rooted) {
        if (life.alive()) SetRootStatus(rooted);
      });
    }
    bridge.checkForRoot();
  }
  // 7. no sleep
  engine().SetSleepTimeout(Engine::kNeverSleep);
  // 8. payout methods and balances
  if (walletObj) {
    walletObj->GetWithdrawalMethods();
    walletObj->GetWalletBalance();
  }
  // 9. phone number
  if (auto* s = app().Find<UserSession>(); s && s->SignedIn()) w_.userIDLabel->text = s->PhoneNumber();
  // 10. stake drop-downs emptied
  w_.amountDropdown_2p->ClearOptions();
  w_.amountDropdown_4p->ClearOptions();
  // 11. tokens to win
  ctx().tokenReqToWin = 4;
  // 12-15. configuration (13, the spin tables emptied, comes between the two groups of reads)
  ReadConfig();
  // 16. greeting
  if (auto* s = app().Find<UserSession>(); s && s->SignedIn()) w_.displayName->text = "HELLO, " + Upper(s->DisplayName());
  // 17. stake handlers
  w_.amountDropdown_2p->on_change.AddListener([life = life(), this](int i) {
    if (life.alive()) TwoPlayerDropdownValueChangedHandler(i);
  });
  w_.amountDropdown_4p->on_change.AddListener([life = life(), this](int i) {
    if (life.alive()) FourPlayerDropdownValueChangedHandler(i);
  });
  // 18. the admin's support-chat list: LobbyExtrasScript, beside this controller.
  // 19. unread person-to-person messages
  if (reference.Valid() && !Uid().empty()) {
    unreadRef_ =
        reference.Child(schema::Path({schema::kUsers, Uid(), schema::user::kPeerChats, schema::peer_chats::kUnread}));
    unread_handle_ = unreadRef_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
      if (!life.alive() || e) return;
      p2pUnread = s.GetRawJsonValue();
    });
  }
  // 20. the message-notification reference and the unread badge: LobbyExtrasScript.
}

// Sends the configuration reads and returns without waiting. The first group treats a failed or
// absent value as no news and leaves the default in place; the second runs its handlers even on
// failure, because the loader and the menu gate depend on them. With no valid database root
// nothing is sent.
void MainMenuScript::ReadConfig() {
  if (!reference.Valid()) return;
  auto worker_assign = [this](std::string_view path, std::function<void(MainMenuScript&, const Json&)> apply) {
    reference.Child(path).GetValue([life = life(), this, apply](const db::Error& e, const db::DataSnapshot& s) {
      if (e || !s.Exists() || !life.alive()) return;
      // Values are handed to the main thread, where every reader of them runs.
      life.Post([this, apply, v = s.Value()] { apply(*this, v); });
    });
  };
  worker_assign(schema::kWaitTime, [](MainMenuScript& m, const Json& v) {
    if (auto i = WholeNumberOrText(v); i && *i > 0 && *i < 3600)
      m.waitTimeSeconds = static_cast<int>(*i);
    else
      m.Log("waitTime: not a whole number of seconds; default kept");
  });
  worker_assign(schema::ConfPath(schema::conf::kSupport), [](MainMenuScript& m, const Json& v) {
    // Zero hides the support buttons and any other whole number shows them; an unreadable value
    // leaves the container as it is.
    if (auto i = WholeNumberOrText(v)) m.w_.csButtonContainer->SetVisible(*i != 0);
  });
  worker_assign(schema::ConfPath(schema::conf::kRegistrationUrl), [](MainMenuScript& m, const Json& v) {
    if (v.is_string()) m.telegramRegistrationBotLink = v.get<std::string>();
  });
  worker_assign(schema::ConfPath(schema::conf::kTutorialUrl), [](MainMenuScript& m, const Json& v) {
    if (v.is_string()) m.tutorialLink = v.get<std::string>();
  });
  worker_assign(schema::kTurnTime, [](MainMenuScript& m, const Json& v) {
    // Accepts 1 to 3599 and stores the turn time with three seconds added, so a configured 15
    // becomes a constWait of 18.
    if (auto i = WholeNumberOrText(v); i && *i > 0 && *i < 3600)
      m.ctx().constWait = static_cast<int>(*i) + 3;
    else
      m.Log("turnT: not a whole number of seconds; default kept");
  });
  worker_assign(schema::ConfPath(schema::conf::kRequestExpiry), [](MainMenuScript& m, const Json& v) {
    if (auto i = WholeNumberOrText(v); i && *i > 0) m.shared().reqExpTime = static_cast<int>(*i);
  });
  worker_assign(schema::kShowWait, [](MainMenuScript& m, const Json& v) {
    if (v.is_boolean()) m.ctx().shouldWaitForPlayers = v.get<bool>();
  });
  // 13. spin wheel tables
  shared().denominations.clear();
  // These tables belong to the App's state, so rows loaded during an earlier lobby would still be
  // here if they were not cleared.
  shared().modulusAt.clear();
  shared().payoutAt.clear();
  shared().minGamesWon.clear();
  // 14. loader
  LogNative("showloader");
  // ApplyBetAmounts asks for the loader to be hidden again, and it runs whether or not its read
  // succeeded.
  ShowLoader();
  // 15. main-thread reads; the stakes and the menu gate run whatever the outcome.
  auto main_read = [this](std::string_view path,
                          std::function<void(MainMenuScript&, const db::Error&, const Json&)> apply) {
    reference.Child(path).GetValue([life = life(), this, apply](const db::Error& e, const db::DataSnapshot& s) {
      if (!life.alive()) return;
      // On an error the handler gets a null value along with the error, so one that ignores the
      // error, like the handler for the stakes, sees the same as for an absent entry.
      life.Post([this, apply, err = e, v = e ? Json() : s.Value()] { apply(*this, err, v); });
    });
  };
  main_read(schema::ConfPath(schema::conf::kStakes),
            [](MainMenuScript& m, const db::Error&, const Json& v) { m.ApplyBetAmounts(v); });
  main_read(schema::ConfPath(schema::conf::kMenuGate), [](MainMenuScript& m, const db::Error& e, const Json& v) {
    // A failed read keeps the menu closed; an absent list (the database keeps no empty
    // list) lists nobody.
    m.ApplyMenuGate(e ? Json("unreadable") : v);
  });
  main_read(schema::ConfPath(schema::conf::kUpgradeInfo), [](MainMenuScript& m, const db::Error& e, const Json& v) {
    if (!e) m.ApplyUpdatePrompt(v);
  });
}

// Fills the two drop-downs independently: a missing or malformed list for one table size leaves
// that drop-down and its stored stakes alone while the other is still applied.
void MainMenuScript::ApplyBetAmounts(const Json& value) {
  LogNative("data rec");
  LogNative("data serealized");
  auto fill = [this](const Json& v, std::string_view key, std::optional<std::vector<int>>& arr, Dropdown& dd,
                     void (MainMenuScript::*handler)(int)) {
    // contains must be tested before v[key]: v is const, and nlohmann's const operator[] requires
    // the key to exist.
    auto list = v.is_object() && v.contains(key) ? IntList(v[key]) : std::nullopt;
    if (v.is_object() && v.contains(key) && !list)
      Log("conf/bet_amt/" + std::string(key) + ": not a list of stakes; ignored");
    if (!list) return;
    arr = *list;
    std::vector<std::string> options;
    for (int stake : *list) options.push_back(std::to_string(stake) + " chips");
    dd.AddOptions(options);
    // Set quietly, then the handler is called by hand with the index the drop-down really took.
    // For stakes {10, 20, 50} that is index 1, a bet of 20; for {10} it is index 0, a bet of 10.
    // An empty list calls no handler, so the previous bet stays.
    dd.SetValueQuietly(1);  // the second stake, or the last when there is only one
    if (!list->empty()) (this->*handler)(dd.value());
  };
  fill(value, schema::conf::kStakesTwo, shared().betArr_2p, *w_.amountDropdown_2p,
       &MainMenuScript::TwoPlayerDropdownValueChangedHandler);
  fill(value, schema::conf::kStakesFour, shared().betArr_4p, *w_.amountDropdown_4p,
       &MainMenuScript::FourPlayerDropdownValueChangedHandler);
  hideLoading = true;
}

void MainMenuScript::TwoPlayerDropdownValueChangedHandler(int index) {
  const auto& arr = shared().betArr_2p;
  // Covers stakes that have not arrived and an index outside the list; bet and label then keep
  // their values.
  if (!arr || index < 0 || index >= static_cast<int>(arr->size())) return;
  betAmount_2P = (*arr)[index];
  w_.winAmountLabel_2->text = std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + " " + std::to_string(betAmount_2P * 2);
}

void MainMenuScript::FourPlayerDropdownValueChangedHandler(int index) {
  const auto& arr = shared().betArr_4p;
  if (!arr || index < 0 || index >= static_cast<int>(arr->size())) return;
  betAmount_4P = (*arr)[index];
  // The label shows all four stakes together: a stake of 25 reads 100.
  w_.winAmountLabel_4->text = std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + " " + std::to_string(betAmount_4P * 4);
}

// Decides whether this user sees the menu. The list names phone numbers to keep out, compared as
// exact text, so a number written in another format does not match. A null value gives listed =
// false and opens the menu; the text ReadConfig passes for a failed read is neither array nor
// null, so listed starts true and the menu stays shut.
void MainMenuScript::ApplyMenuGate(const Json& value) {
  LogNative("data rec");
  std::string phone;
  if (auto* s = app().Find<UserSession>(); s && s->SignedIn()) phone = s->PhoneNumber();
  // A malformed list (or a failed read) keeps the menu hidden; no list lists nobody.
  bool listed = !value.is_array() && !value.is_null();
  if (value.is_array())
    for (const auto& e : value)
      if (e.is_string() && e.get<std::string>() == phone) listed = true;
  canShowMenu = !listed;
  menuDisplaysemaphore = true;
}

void MainMenuScript::ApplyUpdatePrompt(const Json& value) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    Log("conf/upgradeInfo_play is not an object; ignored");
    return;
  }
  namespace upgrade = schema::upgrade;
  if (auto it = value.find(upgrade::kUrl); it != value.end() && it->is_string()) updateURL = it->get<std::string>();
  if (value.contains(upgrade::kFromStore)) {
    if (auto i = WholeNumberOrText(value[upgrade::kFromStore])) shared().updateFromStore = static_cast<int>(*i);
  }
  auto dep = value.contains(upgrade::kDepositBelow) ? WholeNumberOrText(value[upgrade::kDepositBelow]) : std::nullopt;
  auto force = value.contains(upgrade::kForceBelow) ? WholeNumberOrText(value[upgrade::kForceBelow]) : std::nullopt;
  // Both limits are inclusive: on build 40 a limit of 40 opens the prompt and 39 does not. The
  // second limit takes away the LATER button; opening the panel is up to the first.
  if (dep && *dep >= shared().androidBuildNumber) w_.upgradeView->SetVisible(true);
  if (force && *force >= shared().androidBuildNumber) w_.upgradeLaterButton->node().SetVisible(false);
}

// ---------------------------------------------------------------- frame loop

void MainMenuScript::FrameMenuGate() {
  w_.menuScrollView->SetVisible(canShowMenu);
  w_.ludoDisplayView->SetVisible(!canShowMenu);
  w_.loadingView->SetVisible(false);
  if (canShowMenu) {
    // The push token is requested only once the menu opens. The wallet is looked up when the token
    // arrives instead of being captured, so a wallet that is gone by then is simply skipped.
    services::PushMessaging::Of(app()).FetchToken(app(), [life = life(), this](const std::string& token) {
      if (!life.alive()) return;
      Log("GET TOKEN ASYNC ");  // the token itself is never logged
      if (auto* w = KvUserBalanceUtility::Instance(app())) w->RegisterToken(token);
    });
  }
}

// Flags set elsewhere are taken with exchange(false), which reads and clears in one step, so a
// request raised from another thread between a separate test and clear cannot be lost. Several
// requests raised before a frame count as one.
void MainMenuScript::OnFrame() {
  // 1. rooted-device report
  if (isRootedFlag_.load() && !reportingRoot) {
    reportingRoot = true;
    LogNative("rooted device reported");
  }
  // 2. loader
  if (hideLoading.exchange(false)) HideLoader();
  // 3. menu gate
  if (menuDisplaysemaphore.exchange(false)) FrameMenuGate();
  // 4. back key on a private wait screen
  if (w_.waitCanvas->visible() && !ctx().isPublicGame && !exitInProcess && engine().BackKeyDown())
    ShowConfirmationView();
  // 5. seat timer
  if (shouldAnimateTimerImage.load()) AdvanceSeatTimer();
  // 6. matchmaking retry
  if (retryOnMainThread.exchange(false)) {
    // Counts seat tries against kMaxSeatTries, which is 10. From a count of 0, retries 1 to 9
    // search again with the player number left in nRetrialPlayers, and the tenth ends the search
    // instead.
    ++retries_started_;
    if (++search_tries_ >= kMaxSeatTries)
      EndSearch("no room took a seat after " + std::to_string(search_tries_) + " tries");
    else
      SearchRoomWithPlayerCount(nRetrialPlayers.load());
  }
  // 7. balance labels
  RefreshBalanceLabels();
  // 8-9. the reason a match put this player out
  if (ctx().showGameLeftReasonMessage) {
    // Cleared as soon as it is seen, so that the user can close the view without the next frame
    // reopening it.
    ctx().showGameLeftReasonMessage = false;
    w_.gameLeftInfoView->SetVisible(true);
  }
  if (w_.gameLeftInfoView->visible()) HideLoader();
}

// Runs every frame and pulls the figures from the wallet, so no change notice is needed. A label
// is written only when its text differs.
void MainMenuScript::RefreshBalanceLabels() {
  auto* wal = KvUserBalanceUtility::Instance(app());
  if (!wal) return;
  const std::string rupee = KvUserBalanceUtility::RUPEE_SYMBOL;
  auto set = [](Label* t, const std::string& want) {
    if (t->text != want) t->text = want;
  };
  set(w_.balanceText, rupee + std::to_string(wal->winBalance));
  set(w_.depositText, std::to_string(wal->depositBalance));
  set(w_.refBalanceLabel, rupee + " " + std::to_string(wal->refBalance));
  set(w_.totalEarningLabel, rupee + " " + std::to_string(wal->totalEarnings));
}

void MainMenuScript::OnEnded() {
  StopWatchingRoom();
  auto& bridge = host::NativePluginManager::Instance(app());
  if (bridge.host() && root_receiver_ >= 0) bridge.host()->ClearRootStatusReceiver(root_receiver_);
  services::DeepLinks::Of(app()).on_link.RemoveListener(link_listener_);
}

// ---------------------------------------------------------------- view actions

void MainMenuScript::SetRootStatus(bool rooted) {
  // Kept twice: the match context carries the state to other code, and the atomic copy is what
  // OnFrame polls.
  ctx().isRooted = rooted;
  isRootedFlag_ = rooted;
}

void MainMenuScript::OnDynamicLink(const std::string& url) {
  if (dynamicLinkHandler) return dynamicLinkHandler(url);
  Log("dynamic link received: " + url.substr(0, 300));
}

std::string MainMenuScript::CreateTelegramRegistrationLink() const {
  std::string phone;
  if (auto* s = app().Find<UserSession>(); s && s->SignedIn()) phone = s->PhoneNumber();
  std::string link = telegramRegistrationBotLink;
  if (phone.size() <= 3) return link;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // unsigned char matters: std::isalnum is undefined for negative values other than EOF, and a
  // negative byte shifted right would index before kHex. A space, 0x20, splits into 2 and 0 and
  // becomes %20.
  for (unsigned char c : phone.substr(3)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      link += static_cast<char>(c);
    } else {
      link += '%';
      link += kHex[c >> 4];
      link += kHex[c & 15];
    }
  }
  return link;
}

void MainMenuScript::AddBalance() { w_.addmoneyView->SetVisible(true); }

// Shared by four actions: the first argument chooses conversion to chips over withdrawal, the
// second the referral balance over the winnings. When the view object has not been set, just the
// panel opens.
void MainMenuScript::ShowWithdrawView(bool conversion, bool referral) {
  w_.withdrawMoneyView->SetVisible(true);
  if (withdrawView_) {
    withdrawView_->ShowConversionFlow(conversion);
    withdrawView_->isReferalFlow = referral ? 1 : 0;
  }
  Log(std::string("withdraw view: ") + (conversion ? "conversion" : "withdrawal") + (referral ? ", referral" : ""));
}

void MainMenuScript::WithdrawBalance() {
  auto* wal = KvUserBalanceUtility::Instance(app());
  // Until the account lookup has finished, an absent account could just mean an answer still on
  // its way, so the tap does nothing instead of asking for bank details.
  if (!wal || !wal->isUserFundAccountFetched) return;
  if (!wal->userFundAccount) {
    w_.bankDetailsView->SetVisible(true);
    return;
  }
  // The minimum is inclusive: 49 is refused, 50 goes through.
  if (wal->winBalance < 50) {
    Toast("Minimum withdrawable balance is Rs.50. You can convert to chips instead");
    return;
  }
  ShowWithdrawView(false, false);
}

// Passes the same gates in the same order as WithdrawBalance, but measures refBalance; keep the
// two in step.
void MainMenuScript::WithdrawRefBalance() {
  auto* wal = KvUserBalanceUtility::Instance(app());
  if (!wal || !wal->isUserFundAccountFetched) return;
  if (!wal->userFundAccount) {
    w_.bankDetailsView->SetVisible(true);
    return;
  }
  if (wal->refBalance < 50) {
    Toast("Minimum withdrawable balance is Rs.50. You can convert to chips instead");
    return;
  }
  ShowWithdrawView(false, true);
}

// Unlike a withdrawal, conversion needs neither a bank account nor the minimum of 50; any balance
// other than zero opens the flow.
void MainMenuScript::ConvertBalance() {
  auto* wal = KvUserBalanceUtility::Instance(app());
  if (!wal) return;
  if (wal->winBalance == 0) {
    Toast("Low balance");
    return;
  }
  ShowWithdrawView(true, false);
}

void MainMenuScript::ConvertRefBalance() {
  auto* wal = KvUserBalanceUtility::Instance(app());
  if (!wal) return;
  if (wal->refBalance == 0) {
    Toast("Low balance");
    return;
  }
  ShowWithdrawView(true, true);
}

void MainMenuScript::ViewMyTransactions() {
  w_.transactionView->SetVisible(true);
  if (transactionHistoryView_) transactionHistoryView_->FetchTransactionData();
}
void MainMenuScript::ViewRulesAction() { w_.rulesView->SetVisible(true); }
void MainMenuScript::CloseRulesAction() { w_.rulesView->SetVisible(false); }
void MainMenuScript::ShowTutorial() { w_.tutorialCanvas->SetVisible(true); }
void MainMenuScript::CloseTutorial() { w_.tutorialCanvas->SetVisible(false); }
void MainMenuScript::ShowProfile() { w_.profileCanvas->SetVisible(true); }
void MainMenuScript::HideGameLeftInfoView() { w_.gameLeftInfoView->SetVisible(false); }
void MainMenuScript::ShowCSCanvas() {
  w_.csCanvas->SetVisible(true);
  // Support and person-to-person chats share csCanvas and csChat_; nullopt selects the support
  // chat, while ShowP2PChat passes an entry.
  if (csChat_) csChat_->InitializeChat(std::nullopt);
}
void MainMenuScript::ShowPeerChatView() {
  w_.p2pChatListView->SetVisible(true);
  if (peerChatList_)
    peerChatList_->InitializeListing([life = life(), this](const chat::P2PChatInfoObj& entry) {
      // The list may call this much later, when a row is tapped, hence the life test.
      if (life.alive()) ShowP2PChat(entry);
    });
}
void MainMenuScript::ShowP2PChat(const chat::P2PChatInfoObj& entry) {
  w_.csCanvas->SetVisible(true);
  if (csChat_) csChat_->InitializeChat(entry);
}
// The back key on a private wait screen: a user the menu is shown to confirms the leave;
// for a listed user the wait screen closes at once.
void MainMenuScript::ShowConfirmationView() {
  if (canShowMenu)
    w_.confirmationView->SetVisible(true);
  else
    w_.waitCanvas->SetVisible(false);
}

void MainMenuScript::quit() {
  if (w_.buttonSound) w_.buttonSound->Play();
  Log("quit");
  engine().RequestExit();
}

void MainMenuScript::updateApp() { host::NativePluginManager::Instance(app()).ShowUpdateView(updateURL, shared().updateFromStore); }
// The choice is not remembered: a new lobby reads the configuration again and may show the prompt
// once more.
void MainMenuScript::updateLater() { w_.upgradeView->SetVisible(false); }

}  // namespace kv::lobby
