#pragma once
// MainMenuScript: the controller of the lobby scene "Main Menu". When it is created it
// binds the wallet to the signed-in user, subscribes to deep links, starts the rooted-
// device check, asks for the balances and payout methods, and reads the remote
// configuration. Its frame loop applies what database events left behind (flags), runs
// the seat timer of public matchmaking and keeps the balance labels current.
//
// Public matchmaking (matchmaking.cpp): pay the stake through the wallet, raise the pool
// counter in a transaction, create the group's room (first of a group) or look it up in
// the wait list, take a seat in a seating transaction, watch the room, run the seat timer,
// start the match ("Ludo") or give a lone player's stake back.
//
// Threading and lifetime: database events (room values, p2p/un_rd) and the wallet's
// answers arrive on the main thread. Completions of reads, writes and transactions run as
// worker tasks; each tests life() first (worker tasks run between the App's frames, so
// the test is exact there) and then only stores plain values (the counter, the server
// clock estimate, nRetrialPlayers), starts the next database operation of the search, or
// posts the rest to the main thread with their Life's Post (configuration values, the retry
// through retryOnMainThread, the end of a search). Every callback holds life() and does
// nothing once this lobby has ended.
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "match/ludo_player.h"
#include "match/match_context.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::wallet {
class WithdrawView;
class TransactionHistoryView;
}  // namespace kv::wallet

namespace kv::chat {
class CSChatScript;
class P2PChatListScript;
struct P2PChatInfoObj;
}  // namespace kv::chat

namespace kv::lobby {

using Json = nlohmann::json;
using match::LudoPlayer;

inline constexpr const char* kMainMenuScene = "Main Menu";
inline constexpr const char* kLudoScene = "Ludo";
inline constexpr int kCounterModulus = 99996;
// Seating tries of one search (rooms found full, started or too old) before the search
// ends with the stake given back: a phone whose clock estimate makes every room look too
// old would otherwise draw counter values for ever while its stake stays held.
inline constexpr int kMaxSeatTries = 10;

// The lobby's class-wide values (per App: app.State<LobbyShared>()). The match context
// values (gameRoomId, isPublicGame, publicGamePath, howManyPlayers, gameEntryFee,
// constWait, shouldWaitForPlayers, isRooted, showGameLeftReasonMessage, the seat records,
// tokenReqToWin, walletTxnID) live in match::MatchContext.
struct LobbyShared {
  int androidBuildNumber = 40;
  int updateFromStore = 0;
  int reqExpTime = 30;
  std::optional<std::vector<int>> betArr_2p, betArr_4p;
  std::vector<int> denominations;
  std::map<int, int> modulusAt, payoutAt, minGamesWon;
  bool isHost = false;
  std::vector<int> gameCodes{0, 1};
  bool joinInProgressS = false;
  std::string gameId;
  std::string csEndUserID;
  int isadmin = 0;
  std::vector<std::map<std::string, std::string>> memesArr, categoryArr;
  float scoreReqdToSpin = 100;
  // The score values (capture and leave scores, the capture cap, wins and captures) are
  // the match flow's: app.State<match::flow::ScoreValues>(), the running score
  // match::MatchContext::playerScore.
  bool initialised = false;  // defaults taken from the settings on first use

  // Every counter value this phone drew (diagnostics; written by the counter's
  // continuation on a worker thread, hence the lock).
  void RecordCounter(int64_t c) {
    std::lock_guard<std::mutex> lock(counters_mu);
    counters.push_back(c);
  }
  std::vector<int64_t> CountersDrawn() {
    std::lock_guard<std::mutex> lock(counters_mu);
    return counters;
  }

 private:
  std::mutex counters_mu;
  std::vector<int64_t> counters;
};

// The widgets of the lobby scene (built by BuildLobbyScene).
struct LobbyWidgets {
  Node* ludoDisplayView = nullptr;
  Node* menuScrollView = nullptr;
  Node* loadingView = nullptr;
  Node* upgradeView = nullptr;
  Button* upgradeButton = nullptr;
  Button* upgradeLaterButton = nullptr;
  Label* displayName = nullptr;
  Label* userIDLabel = nullptr;
  Label* balanceText = nullptr;
  Label* depositText = nullptr;
  Label* refBalanceLabel = nullptr;
  Label* totalEarningLabel = nullptr;
  Dropdown* amountDropdown_2p = nullptr;
  Dropdown* amountDropdown_4p = nullptr;
  Label* winAmountLabel_2 = nullptr;
  Label* winAmountLabel_4 = nullptr;
  Button* twoPlayerButton = nullptr;   // tag "two_pl"
  Button* fourPlayerButton = nullptr;  // tag "four_pl"
  Node* csButtonContainer = nullptr;
  // views opened by the view actions
  Node* rulesView = nullptr;
  Node* transactionView = nullptr;
  Node* addmoneyView = nullptr;
  Node* bankDetailsView = nullptr;
  Node* withdrawMoneyView = nullptr;
  Node* tutorialCanvas = nullptr;
  Node* profileCanvas = nullptr;
  Node* gameLeftInfoView = nullptr;
  Node* p2pChatListView = nullptr;
  Node* confirmationView = nullptr;
  Node* csCanvas = nullptr;
  // the wait screen
  Node* waitCanvas = nullptr;
  Label* waitStatusText = nullptr;
  Label* waitWarningText = nullptr;
  Label* winAmountLabel = nullptr;
  ImageView* timerOverlay = nullptr;
  Button* startButton = nullptr;
  Button* shareButton = nullptr;
  Button* exitButton = nullptr;
  Label* roomCodeLabel = nullptr;
  std::array<Node*, 4> seatImages{};
  std::array<TextureView*, 4> seatPhotos{};
  std::array<Label*, 4> seatNames{};
  // the retry view
  Node* retryView = nullptr;
  Button* retryButton = nullptr;
  Button* inviteFriendsButton = nullptr;
  SoundSource* buttonSound = nullptr;
};

LobbyWidgets BuildLobbyScene(Engine& engine, Node& root);
// Registers "Main Menu" (nodes, the wallet object and MainMenuScript) with an engine.
void RegisterLobbyScene(Engine& engine);

class MainMenuScript : public Controller {
 public:
  explicit MainMenuScript(LobbyWidgets w) : w_(w) {}
  ~MainMenuScript() override;

  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  // ---- view actions
  void AddBalance();
  void WithdrawBalance();
  void WithdrawRefBalance();
  void ConvertBalance();
  void ConvertRefBalance();
  void ViewMyTransactions();
  void ViewRulesAction();
  void CloseRulesAction();
  void ShowTutorial();
  void CloseTutorial();
  void ShowProfile();
  void HideGameLeftInfoView();
  // The support chat (the user's own thread, or in admin mode the one csEndUserID names).
  void ShowCSCanvas();
  // The person-to-person chat list; a row opens its chat with ShowP2PChat.
  void ShowPeerChatView();
  // Opens the chat screen on a person-to-person chat (a list row or a chat-room offer).
  void ShowP2PChat(const chat::P2PChatInfoObj& entry);
  void quit();
  void updateApp();
  void updateLater();
  void TwoPlayerDropdownValueChangedHandler(int index);
  void FourPlayerDropdownValueChangedHandler(int index);
  void ShowConfirmationView();
  void SetRootStatus(bool rooted);
  void OnDynamicLink(const std::string& url);
  // Receives the deep-link service's links when set (the private rooms' invitations).
  std::function<void(const std::string&)> dynamicLinkHandler;
  // The Telegram registration link: telegramRegistrationBotLink followed by the URL-escaped
  // phone number without its "+91" (nothing appended when the number is shorter).
  std::string CreateTelegramRegistrationLink() const;

  // ---- public matchmaking
  void selectPlayerCount(Button& tapped);
  void selectPlayerCount(const std::string& tag);
  void CheckBalanceAndStartPublic_TwoP(bool paid, const std::string& message);
  void CheckBalanceAndStartPublic_FourP(bool paid, const std::string& message);
  void SearchRoomWithPlayerCount(int n);
  void IncrementMatchMaker(const db::DatabaseReference& counter, int n);
  void AddPlayerToWaitList(int n, int64_t c);
  void GetPublicGameRoomIdForWaitKey(const std::string& waitKey, const std::string& waitListPath,
                                     const std::string& roomParentPath);
  // Main thread or a worker continuation of the search: it reads only what the search
  // fixed before its first operation, starts the seating transaction and posts the rest.
  void EnterPublicGameRoomWithId(const std::string& roomId, const std::string& roomParentPath);
  void ObservePublicGameStart(const db::Error& error, const db::DataSnapshot& snapshot);
  void performTimerLapsedTaks();
  void DeductedBalanceReturned(bool ok, const std::string& message);
  void RetryAction();
  void InviteFriendsAction();
  void startClientGame(const std::vector<LudoPlayer>& players);
  void updatePlayerView(const std::vector<LudoPlayer>& players);
  void getServerTime();

  // The counter transaction's handler: null stays null; every member becomes
  // (value + 1) mod 99996; a member that is not an integer aborts (nullopt).
  static std::optional<Json> RaiseCounter(const Json& current);
  // The new-room record NewGameRoom for n seats (32 lower-case hex digits as id).
  static Json NewGameRoom(const std::string& roomId, int n);
  // Players of a room value in seating order (array or array-like object); records that
  // are not objects are skipped.
  static std::vector<LudoPlayer> PlayersOf(const Json& room);

  // ---- fields named as the lobby names them
  db::DatabaseReference reference;
  int betAmount_2P = 0;
  int betAmount_4P = 0;
  std::atomic<int> waitTimeSeconds{30};
  float waitTime = 30;
  std::atomic<bool> shouldAnimateTimerImage{false};
  std::atomic<bool> timerInitialized{false};
  std::atomic<bool> retryOnMainThread{false};
  std::atomic<int> nRetrialPlayers{0};
  std::atomic<int> retrialCtr{0};
  std::atomic<int64_t> serverTime{0};
  std::atomic<int64_t> serverTimeRecordedAt{0};
  std::atomic<bool> menuDisplaysemaphore{false};
  std::atomic<bool> hideLoading{false};
  bool canShowMenu = false;
  bool exitInProcess = false;
  bool reportingRoot = false;
  std::string updateURL;
  std::string telegramRegistrationBotLink;
  std::string tutorialLink;
  std::vector<LudoPlayer> publicRoomPlayers;
  std::string p2pUnread;  // raw value of p2p/un_rd
  const LobbyWidgets& widgets() const { return w_; }
  // The room node being watched ("" when none).
  std::string watchedRoomPath() const { return watching_ ? publicGameStartRef_.Path() : ""; }
  int searchesEnded() const { return searches_ended_; }
  int retriesStarted() const { return retries_started_; }
  bool searchActive() const { return search_active_; }
  // The wallet's withdraw and transaction views on their panels (set by the scene).
  void SetWalletViews(wallet::WithdrawView* withdraw, wallet::TransactionHistoryView* history) {
    withdrawView_ = withdraw;
    transactionHistoryView_ = history;
  }
  // The chat screen and the chat list on their panels (set by the scene).
  void SetChatScreens(chat::CSChatScript* chat, chat::P2PChatListScript* list) {
    csChat_ = chat;
    peerChatList_ = list;
  }

 private:
  wallet::WithdrawView* withdrawView_ = nullptr;
  wallet::TransactionHistoryView* transactionHistoryView_ = nullptr;
  chat::CSChatScript* csChat_ = nullptr;
  chat::P2PChatListScript* peerChatList_ = nullptr;
  friend struct LobbyAccess;
  void StartSequence();
  void ReadConfig();
  void ApplyBetAmounts(const Json& value);
  void ApplyMenuGate(const Json& value);
  void ApplyUpdatePrompt(const Json& value);
  void FrameMenuGate();
  void AdvanceSeatTimer();
  void RefreshBalanceLabels();
  void StopWatchingRoom();
  void PrepareWaitScreen();
  // The wallet's answer to a public search's stake: the search for playerCount seats begins,
  // or it ends when the stake was refused.
  void CheckBalanceAndStartPublic(bool paid, const std::string& message, int playerCount);
  void SeatedInRoom(const std::string& roomId, const std::string& roomParentPath, const Json& room);
  void EndSearch(const std::string& why);
  void ShowWithdrawView(bool conversion, bool referral);
  void Toast(const std::string& text);
  void TrackEvent(const std::string& name);
  void TrackEvent(const std::string& name, const std::string& param, int64_t value);
  void ShowLoader();
  void HideLoader();
  void LogNative(const std::string& text);
  LudoPlayer OwnRecord() const;
  std::string Uid() const;
  match::MatchContext& ctx() const;
  LobbyShared& shared() const;

  LobbyWidgets w_;
  db::DatabaseReference publicGameStartRef_;
  db::ListenerHandle watch_handle_ = 0;
  bool watching_ = false;
  int root_receiver_ = -1;
  uint64_t link_listener_ = 0;
  db::DatabaseReference unreadRef_;
  db::ListenerHandle unread_handle_ = 0;
  std::atomic<bool> isRootedFlag_{false};
  int searches_ended_ = 0;
  int retries_started_ = 0;
  int search_tries_ = 0;  // seating tries of the search under way
  // The search under way: set on the main thread before its first database operation,
  // read by its continuations.
  bool search_active_ = false;
  int pending_stake_ = 0;
  int search_fee_ = 0;
  std::string search_tid_;
  std::string search_uid_;
  LudoPlayer search_record_;
  LobbyShared* counters_ = nullptr;
};

}  // namespace kv::lobby
