#pragma once
// KvUserBalanceUtility: the wallet. It holds the signed-in user's identity and user node,
// mirrors the balances, keeps the payout account and the withdrawal fee bands, applies
// the loader requests of any thread once per frame, and is the only place where the app
// asks for money to move: every movement is a request record pushed under a queue of the
// user node, answered by the server functions in the same record.
//
// Each scene carries a wallet object (KvUserBalanceUtility::AddTo(engine)); the first one
// alive becomes the App's Instance(app), a later one discards itself while it lives. The
// live wallet's fields, completion slots and listeners end with its scene.
//
// Threading and lifetime: value listeners and the payout answers (a routine of this
// wallet) run on the main thread; completions of reads and writes run as worker tasks,
// test life() and hand their values to the main thread with their Life's Post, where every field
// is read and written. Nothing of an ended wallet runs: a late answer is dropped.
//
// ---------------------------------------------------------------------------------------
// User node  cash_users/<uid>
//   w_b   int     winnings balance      (server; created as 0 by the app when absent)
//   d_b   int     chips balance         (server; created as 0 by the app when absent)
//   wd_c  int     withdrawal count      (server; created as 0 by the app when absent)
//   wd_ac {ac_id, vpa, c_id} strings    payout account (written by the app)
//   p_t   string  push token            (RegisterToken)
//   en_ref string referral code typed at sign-in, exactly 10 characters, written once when
//                 the app creates d_b for a new user
//
// Request records: pushed with a generated key, cash_users/<uid>/<queue>/<key>.
// Integers are JSON numbers, ids strings; a member given as none is absent. The app
// writes the request members once; the server answers in the same record with
//   s = 1 (done) or s = 0 (refused), plus the answer members below.
// Any other s, or none, is not an answer. The app keeps listening to the record: a later
// change of s answers again. One completion slot per queue: a new request of a queue
// replaces the completion of the previous one.
//
//   queue          request members                                  answer (s = 1)
//   gm_rq          a: int chips (negative takes a stake, positive     tid: string
//                  gives it back); v: 12; tid: string, the stake
//                  payment being given back (absent when taking)
//   enterGm_rq_v2  tid: string, earlier stake payment (absent when    tid: string; t: int
//                  joining); pi: {userName, userImageUrl,             (the type, echoed)
//                  assignedColor: "RED", userId}; gid: string room
//                  id; t: int, 1 join / 0 leave
//   c_rq           a: int, negative; e: 1; r: int, 1 from the         (none)
//                  referral balance, 0 from winnings
//   pg_t           a: int rupees deposited; v: 12                    tid: string; oid: string
//                                                                    (the gateway's order id)
//   wd_rq          a: int, negative; fid: string fund-account id      tid: string
//                  (absent when no payout account is known); e: 1;
//                  r: int, 1 referral balance / 0 winnings
//   w_rq           a: int pot (stake x seats, gross); gid: string     not listened to
//                  room id; e: 1
//   ref_rq         tid: string, the match-fee transaction; e: 1       (none)
//
// At every lobby start GetWalletBalance deletes gm_rq, enterGm_rq, ref_rq and
// enterGm_rq_v2; c_rq, pg_t, wd_rq and w_rq stay.
//
// Payout account (CreateRzpContact): two JSON POSTs to the server functions, setting
// "server_base", each with "Authorization: Bearer <sign-in token>" and
// "Content-Type: application/json"; the server functions forward them to the payment
// gateway with the key secret that only they hold and return the gateway's answer:
//   POST <server_base>/v1/contacts       {name, reference_id: uid, type: "customer",
//                                         contact: last 10 characters of the phone number,
//                                         present only when it has at least 10}
//        answer {id: contact id, ...}
//   POST <server_base>/v1/fund_accounts  {contact_id, account_type: "vpa",
//                                         vpa: {address}}
//        answer {id, contact_id, vpa: {address}, ...}
// ---------------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/database.h"
#include "platform/engine/engine.h"
#include "platform/http/api_controller.h"

namespace kv::wallet {

using Json = nlohmann::json;

struct VPAObj {
  std::string address;
};

struct RzpContact {
  std::string id;
  // None when text is not a JSON object with a non-empty string id.
  static std::optional<RzpContact> FromJson(const std::string& text);
};

struct RzpFundAccount {
  std::string id;
  std::string contact_id;
  VPAObj vpa;
  Json ToJson() const;
  // None when text is not a JSON object with a non-empty string id.
  static std::optional<RzpFundAccount> FromJson(const std::string& text);
};

// Handed over by the sign-in screen: the referral code it accepted (per App).
struct SignInHandOver {
  std::string enteredRefId;
};

class KvUserBalanceUtility;

// The wallet's class-wide values, per App (app.State<WalletShared>()), main thread only.
struct WalletShared {
  KvUserBalanceUtility* instance = nullptr;
  // Withdrawal fee bands from conf/wd_amt/feelist: maps with integer min, max, fee.
  std::optional<Json> feeList;
};

class KvUserBalanceUtility : public Controller {
 public:
  static constexpr const char* RUPEE_SYMBOL = "\u20b9";
  static constexpr const char* ERROR_GENERIC = "Something went wrong. Please try again later";
  static constexpr const char* TRANSACTION_TYPE_WALLET = "WA";
  static constexpr const char* TRANSACTION_TYPE_DEPOSIT = "D";
  static constexpr const char* TRANSACTION_TYPE_WITHDRAW = "W_D";
  static constexpr const char* TRANSACTION_TYPE_WITHDRAW_REVERSED = "W_D_rev";
  static constexpr const char* TRANSACTION_TYPE_WALLET_WIN = "WA_win";
  static constexpr const char* TRANSACTION_TYPE_REF_WITHDRAW = "REF_W_D";

  using GameCompletion = std::function<void(bool, const std::string&)>;
  using EnterRoomCompletion = std::function<void(bool, const std::string&, int)>;
  using FlagCompletion = std::function<void(bool)>;
  using OrderCompletion = std::function<void(bool, const std::string&, const std::string&)>;
  using FundAccountCallback = std::function<void(const std::optional<RzpFundAccount>&)>;

  // The live wallet of this App, or nullptr when no scene carries one.
  static KvUserBalanceUtility* Instance(App& app);
  // A wallet object on a node of its own under parent (nullptr: the scene root).
  static KvUserBalanceUtility& AddTo(Engine& engine, Node* parent = nullptr);
  // The fee bands, per App.
  static std::optional<Json>& feeList(App& app);

  // --- fields ---
  int32_t winBalance = 0;
  int32_t depositBalance = 0;
  int32_t totalEarnings = 0;
  int32_t refBalance = 0;
  int32_t withdrawlCount = 0;
  std::string userVPA;
  http::APIController* apiController = nullptr;
  std::optional<RzpFundAccount> userFundAccount;
  bool isUserFundAccountFetched = false;
  db::DatabaseReference userReference;
  std::string userID;
  std::string userPhone;
  GameCompletion gameReqCompletion;
  EnterRoomCompletion enterPvtRoomCompletion;
  FlagCompletion conversionReqCompletion;
  OrderCompletion orderReqCompletion;
  GameCompletion withdrawalReqCompletion;
  FlagCompletion refundReqCompletion;
  std::function<void(const RzpFundAccount&)> onRzpWithdrawalAcCreationSuccess;

  // The pending loader requests (the bridge's flags; any thread may set them).
  std::atomic<bool>& showNativeLoader();
  std::atomic<bool>& hideNativeLoader();
  // True when this object discarded itself because another wallet was live.
  bool discarded() const { return discarded_; }

  // --- controller ---
  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  // --- operations ---
  void SetupUserData();
  void RegisterToken(const std::string& token);
  void GetWalletBalance();
  void GetWithdrawalMethods();
  void UpdateBalanceForGame(int amount, GameCompletion completion, std::optional<std::string> tid = std::nullopt);
  void EnterRoomWithGameId(const std::string& gameId, EnterRoomCompletion completion, int type,
                           std::optional<std::string> tid = std::nullopt);
  void BalanceConversionReq(int amount, FlagCompletion completion, int isRef);
  float GetProcessingFee(int winningAmount);
  // The same from the class-wide fee list, for screens shown while no wallet object lives.
  static float ProcessingFeeOf(App& app, int winningAmount);
  void CreateOrder(int amount, OrderCompletion completion);
  void CreateWdRequest(int amount, GameCompletion completion, int isRef);
  void WinTransaction(int winAmount, const std::string& gameID);
  void RefundRequest(const std::string& transactionID, FlagCompletion completion);
  void CreateRzpContact(const std::string& userName, const std::string& userVPA,
                        std::function<void(const RzpFundAccount&)> onSuccess, FundAccountCallback onFailure);

  // Value listeners (the first two set by GetWalletBalance, the others by the lobby on
  // ref_tbl/<code>/w_b and ref_tbl/<code>/t).
  void HandleBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot);
  void HandleDepositBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot);
  void HandleRefBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot);
  void HandleTotalEarningValueChanged(const db::Error& error, const db::DataSnapshot& snapshot);
  void ShowError(const std::string& response);

 private:
  using RecordAnswer = std::function<void(KvUserBalanceUtility&, const Json& record)>;
  using WriteFailed = std::function<void(KvUserBalanceUtility&)>;

  // A signed-in user is bound. Asserts that this is the live wallet: a discarded object
  // has no user, and asking it for money or balances is a caller's fault (use Instance).
  bool HasUser() const;
  // Pushes members under <queue>, then listens to the record (main-thread answers).
  void PushRequest(std::string_view queue, Json members, RecordAnswer answer, WriteFailed failed);
  // A value listener that ends with this wallet (removed in OnEnded, and guarded by life()).
  void Listen(const db::DatabaseReference& ref, db::ValueListener listener);
  void ReadBalance(std::string_view child, bool isDeposit);
  void SendFundAccount(const RzpContact& contact);
  void SaveFundAccount(const RzpFundAccount& account);

  bool discarded_ = false;
  std::vector<std::pair<db::DatabaseReference, db::ListenerHandle>> listeners_;
  FundAccountCallback onRzpWithdrawalAcCreationFailure_;
};

}  // namespace kv::wallet
