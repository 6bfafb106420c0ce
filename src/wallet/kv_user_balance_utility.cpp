/*
 * Runs the signed-in user's wallet on top of a database node and two chained HTTP calls. OnCreated
 * claims the per-App instance slot and binds the user node, which has to happen before a money
 * operation can do anything, because HasUser gates the way to that node. Balances are read once
 * and then followed by listeners that overwrite the integer fields. A money movement that expects
 * an answer stores the caller's completion in a slot, pushes a record through PushRequest and
 * waits for a status to appear in that record. Database completions test the wallet's life and
 * post to the main thread before they touch its fields.
 */
#include "wallet/kv_user_balance_utility.h"

#include "platform/app.h"
#include "platform/assert.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"

namespace kv::wallet {

namespace {

namespace queue = schema::queue;
namespace req = schema::req;
namespace user = schema::user;

// An id member as text: strings as they are, numbers in their JSON form.
std::string AsText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Characters, not bytes, of a UTF-8 text.
size_t CharCount(const std::string& s) {
  // Continuation bytes of UTF-8 have 10 as their top two bits, so masking with 0xC0 leaves 0x80
  // and they are skipped. The two bytes C3 A9 form one character: C3 gives 0xC0 and counts, A9
  // gives 0x80 and does not.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Splits at spaces only, not at tabs or other blanks. For "  Red Fox" start is 2 and end is 5, so
// the result is "Red"; an empty or all-space text gives "".
std::string FirstWord(const std::string& s) {
  auto start = s.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  auto end = s.find(' ', start);
  return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// With exceptions off, malformed text parses to a discarded value, for which is_object() is false.
// Broken JSON and valid JSON of another kind, such as a list, therefore both end as none.
std::optional<Json> ParseObject(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A missing member and one of another type both come back as "", so callers that need the member
// test for an empty string.
std::string StringMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The answer of a record, or none when it is absent or carries no status.
std::optional<int64_t> Status(const Json& record) {
  // The value of a deleted record is null, not an object, so it yields none and the request
  // callbacks stay silent. Values other than 0 and 1 are passed on here and ignored by the
  // callers.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(schema::req::kStatus);
  if (it == record.end()) return std::nullopt;
  return WholeNumber(*it);
}

}  // namespace

// ---- records -------------------------------------------------------------------------

std::optional<RzpContact> RzpContact::FromJson(const std::string& text) {
  auto j = ParseObject(text);
  if (!j) return std::nullopt;
  RzpContact c{StringMember(*j, "id")};
  if (c.id.empty()) return std::nullopt;
  return c;
}

// Nests the address under "vpa", the same shape FromJson reads. SaveFundAccount uses this form for
// its log line only; the record it stores is flat.
Json RzpFundAccount::ToJson() const {
  return Json{{"id", id}, {"contact_id", contact_id}, {"vpa", Json{{"address", vpa.address}}}};
}

std::optional<RzpFundAccount> RzpFundAccount::FromJson(const std::string& text) {
  auto j = ParseObject(text);
  if (!j) return std::nullopt;
  RzpFundAccount a;
  a.id = StringMember(*j, "id");
  if (a.id.empty()) return std::nullopt;
  a.contact_id = StringMember(*j, "contact_id");
  auto v = j->find("vpa");
  // Only the id is required. An answer without a vpa object is still accepted and leaves the
  // address empty.
  if (v != j->end() && v->is_object()) a.vpa.address = StringMember(*v, "address");
  return a;
}

// ---- instance and lifecycle -------------------------------------------------------------

KvUserBalanceUtility* KvUserBalanceUtility::Instance(App& app) { return app.State<WalletShared>().instance; }

// The object returned may discard itself in OnCreated when another wallet is live, so code that
// wants the working wallet should ask Instance(app) instead of keeping this reference.
KvUserBalanceUtility& KvUserBalanceUtility::AddTo(Engine& engine, Node* parent) {
  Node& n = engine.CreateNode("KvUserBalanceUtility", parent);
  return engine.AddController<KvUserBalanceUtility>(n);
}

std::optional<Json>& KvUserBalanceUtility::feeList(App& app) { return app.State<WalletShared>().feeList; }

// The flag belongs to the bridge, not to the wallet, so a request set here stays pending until a
// live wallet's OnFrame takes it.
std::atomic<bool>& KvUserBalanceUtility::showNativeLoader() {
  return host::NativePluginManager::Instance(app()).showNativeLoader;
}
std::atomic<bool>& KvUserBalanceUtility::hideNativeLoader() {
  return host::NativePluginManager::Instance(app()).hideNativeLoader;
}

void KvUserBalanceUtility::OnCreated() {
  auto& shared = app().State<WalletShared>();
  if (shared.instance && shared.instance != this) {
    // Returning here skips SetupUserData, so a discarded object has neither a user node nor an
    // HTTP helper. It also never takes over later, even when the live wallet ends first.
    discarded_ = true;
    enabled = false;
    return;
  }
  shared.instance = this;
  // The bridge is created here, on the main thread, before any worker code reaches it.
  host::NativePluginManager::Instance(app());
  SetupUserData();
}

void KvUserBalanceUtility::OnEnded() {
  // Each handle is removed through the very reference it was registered on, which is why Listen
  // stores the two as a pair.
  for (auto& [ref, handle] : listeners_) ref.RemoveListener(handle);
  listeners_.clear();
  auto& shared = app().State<WalletShared>();
  // A discarded wallet also passes through here when its scene ends; the test keeps it from
  // clearing the slot that the live wallet holds.
  if (shared.instance == this) shared.instance = nullptr;
}

void KvUserBalanceUtility::OnFrame() {
  if (discarded_) return;
  auto& bridge = host::NativePluginManager::Instance(app());
  // exchange reads and clears the flag in one atomic step, so a request set by another thread just
  // afterwards is kept for the next frame. Show is handled before hide: if both are pending in one
  // frame, the hide call comes last.
  if (bridge.showNativeLoader.exchange(false)) bridge.DisplayLoadingFromMainThread();
  if (bridge.hideNativeLoader.exchange(false)) bridge.HideLoadingFromMainThread();
}

bool KvUserBalanceUtility::HasUser() const {
  KV_ASSERT(!discarded_, "a discarded wallet object was asked for money or balances");
  return userReference.Valid();
}

// The wrapper holds its own copy of the life token, so a delivery that arrives after the wallet
// has ended is dropped before it reaches the listener. Entries leave listeners_ only in OnEnded,
// so each call adds one for the rest of the wallet's life.
void KvUserBalanceUtility::Listen(const db::DatabaseReference& ref, db::ValueListener listener) {
  auto handle = ref.OnValue([life = life(), listener = std::move(listener)](const db::Error& e, const db::DataSnapshot& s) {
    if (life.alive()) listener(e, s);
  });
  listeners_.emplace_back(ref, handle);
}

void KvUserBalanceUtility::SetupUserData() {
  auto* session = app().Find<UserSession>();
  auto* database = app().Find<db::Database>();
  // If any of these conditions fails, userReference stays invalid and HasUser answers false, which
  // the operations handle as "no signed-in user".
  if (session && session->SignedIn() && database && !session->Uid().empty()) {
    userID = session->Uid();
    userPhone = session->PhoneNumber();
    userReference = database->Ref(schema::UserPath(userID));
  }
  // Created whether or not a user is signed in, because CreateRzpContact and SendFundAccount
  // assert that it exists.
  apiController = &engine().AddController<http::APIController>(node());
}

void KvUserBalanceUtility::RegisterToken(const std::string& token) {
  if (!HasUser()) {
    Log("RegisterToken: no signed-in user");
    return;
  }
  userReference.Child(user::kPushToken).SetValue(token);
}

// ---- balances ---------------------------------------------------------------------------

void KvUserBalanceUtility::GetWalletBalance() {
  host::NativePluginManager::Instance(app()).LogNative("getwallet balance");
  if (!HasUser()) {
    Log("GetWalletBalance: no signed-in user");
    return;
  }
  // The flag chooses the field and the handler: false feeds winBalance, true feeds depositBalance.
  ReadBalance(user::kWinnings, false);
  ReadBalance(user::kChips, true);
  userReference.Child(user::kWithdrawals)
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (e || !life.alive()) return;
        // The value is taken out of the snapshot here, so the posted task does not depend on a
        // reference that belongs to this callback.
        life.Post([this, value = s.Value()] {
          if (!value.is_null()) {
            // A value that WholeInt rejects leaves the earlier count in place; only an absent node
            // is created as 0.
            if (auto v = WholeInt(value)) withdrawlCount = *v;
          } else {
            userReference.Child(user::kWithdrawals).SetValue(0);
          }
        });
      });
  // Once its record is deleted, a request still waiting for an answer finds no status in it, so
  // its completion is not called. Start new requests of these queues after this call, not before
  // it.
  for (std::string_view q : {queue::kStake, queue::kOldTableEntry, queue::kRefund, queue::kTableEntry})
    userReference.Child(q).SetValue(nullptr);
}

// Reads the child once, then attaches a listener for later changes. When the node is absent, a 0
// is written first and the listener waits for that write to finish. An initial read that fails
// attaches no listener.
void KvUserBalanceUtility::ReadBalance(std::string_view child, bool isDeposit) {
  auto ref = userReference.Child(child);
  ref.GetValue([life = life(), this, ref, isDeposit](const db::Error& e, const db::DataSnapshot& s) {
    if (e || !life.alive()) return;  // a faulted read does nothing
    life.Post([this, ref, isDeposit, value = s.Value()] {
      auto listen = [this, ref, isDeposit] {
        Listen(ref, [this, isDeposit](const db::Error& err, const db::DataSnapshot& snap) {
          if (isDeposit)
            HandleDepositBalanceValueChanged(err, snap);
          else
            HandleBalanceValueChanged(err, snap);
        });
      };
      if (!value.is_null()) {
        // The conditional picks the field itself, not its value, so the assignment lands in
        // depositBalance or winBalance.
        if (auto v = WholeInt(value)) (isDeposit ? depositBalance : winBalance) = *v;
        listen();
      } else {
        // The error of this write is not examined: the listener is attached either way, so a value
        // that appears later still reaches the field.
        ref.SetValue(0, [life = this->life(), this, listen, isDeposit](const db::Error&) {
          if (!life.alive()) return;
          life.Post([this, listen, isDeposit] {
            listen();
            if (!isDeposit) return;
            // A new user's chips node: hand over the referral code typed at sign-in.
            const std::string& code = app().State<SignInHandOver>().enteredRefId;
            // This runs only when the chips node was absent, so a user who already has one keeps
            // the stored code. The length is counted in characters, and a code of 9 or 11 is not
            // written.
            if (CharCount(code) == 10) userReference.Child(user::kEnteredReferral).SetValue(code);
          });
        });
      }
      // Reached as soon as the read has been handled. For an absent node the write of 0 and its
      // listener may still be outstanding.
      Log("wallet balance recd");
    });
  });
}

void KvUserBalanceUtility::HandleBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error) {
    Log("w_b listener: " + error.message);
    return;
  }
  // A null or unusable value keeps the last known balance instead of showing 0, unlike the
  // referral handler below.
  if (auto v = WholeInt(snapshot.Value())) winBalance = *v;
}

void KvUserBalanceUtility::HandleDepositBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error) {
    Log("d_b listener: " + error.message);
    return;
  }
  if (auto v = WholeInt(snapshot.Value())) depositBalance = *v;
}

void KvUserBalanceUtility::HandleRefBalanceValueChanged(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error) {
    Log("ref balance listener: " + error.message);
    return;
  }
  // An absent node means zero here, since nothing in the wallet creates it. With refBalance at 40,
  // removal of the node sets it to 0, while a value WholeInt rejects leaves it at 40.
  if (!snapshot.Exists()) {
    refBalance = 0;
    return;
  }
  if (auto v = WholeInt(snapshot.Value())) refBalance = *v;
}

void KvUserBalanceUtility::HandleTotalEarningValueChanged(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error) {
    Log("total earning listener: " + error.message);
    return;
  }
  // Follows the same rule as the referral balance: absent resets to 0, unusable keeps the old
  // total.
  if (!snapshot.Exists()) {
    totalEarnings = 0;
    return;
  }
  if (auto v = WholeInt(snapshot.Value())) totalEarnings = *v;
}

// ---- payout account and fee bands -------------------------------------------------------

void KvUserBalanceUtility::GetWithdrawalMethods() {
  Log("get wd methods");
  if (!HasUser()) {
    Log("GetWithdrawalMethods: no signed-in user");
    return;
  }
  userReference.Child(user::kPayoutAccount)
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (!life.alive()) return;
        // The error travels with the value so that it can be logged on the main thread. A failed
        // read passes a null and never asks the snapshot for its value.
        life.Post([this, e, value = e.ok() ? s.Value() : Json()] {
          if (e) {
            Log("error: wd_ac: " + e.message);
          } else {
            // Set on any successful read, even when no account is stored. That lets callers tell
            // "looked up, none there" (true with an empty userFundAccount) from "not known yet".
            isUserFundAccountFetched = true;
            if (value.is_object()) {
              RzpFundAccount a;
              a.id = StringMember(value, schema::payout_account::kAccount);
              a.vpa.address = StringMember(value, schema::payout_account::kVpa);
              a.contact_id = StringMember(value, schema::payout_account::kContact);
              userFundAccount = a;
            }
          }
          Log("methods recd");
        });
      });
  // The fee bands lie outside the user node, so the path starts again from the database root.
  userReference.Root()
      .Child(schema::Path({schema::kConf, schema::conf::kWithdrawFees, schema::conf::kWithdrawFeeList}))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (!life.alive()) return;
        life.Post([this, e, value = e.ok() ? s.Value() : Json()] {
          if (e) {
            Log("error: conf/wd_amt/feelist: " + e.message);
          } else if (value.is_array()) {
            // Stored per App rather than in this object, so ProcessingFeeOf can still use the
            // bands after this wallet has ended.
            feeList(app()) = value;
          } else if (!value.is_null()) {
            Log("conf/wd_amt/feelist is not a list; fee bands left as they were");
          }
          Log("methods recd");
        });
      });
}

float KvUserBalanceUtility::GetProcessingFee(int winningAmount) { return ProcessingFeeOf(app(), winningAmount); }

float KvUserBalanceUtility::ProcessingFeeOf(App& app, int winningAmount) {
  // The fee when no list is loaded or no band matches.
  float result = 10;
  const auto& list = feeList(app);
  if (!list || !list->is_array()) return result;
  for (const auto& entry : *list) {
    namespace band = schema::fee_band;
    if (!entry.is_object() || !entry.contains(band::kMin) || !entry.contains(band::kMax) || !entry.contains(band::kFee))
      continue;
    auto mn = WholeNumber(entry[band::kMin]), mx = WholeNumber(entry[band::kMax]), fee = WholeNumber(entry[band::kFee]);
    // A band with an unusable number is skipped, and the search goes on with the next one.
    if (!mn || !mx || !fee) continue;
    // The lower bound is exclusive and the upper inclusive, so adjoining bands can share a limit.
    // With bands 0 to 100 at fee 5 and 100 to 500 at fee 8, an amount of 100 costs 5, 101 costs 8,
    // and 0 or 600 falls through to 10. The first match wins.
    if (*mn < winningAmount && winningAmount <= *mx) return static_cast<float>(*fee);
  }
  return result;
}

// First step of payout set-up. A usable answer leads to SendFundAccount, then SaveFundAccount,
// which calls onSuccess; an answer without an id, at either HTTP step, goes to ShowError, which
// calls onFailure.
void KvUserBalanceUtility::CreateRzpContact(const std::string& userName, const std::string& vpa,
                                            std::function<void(const RzpFundAccount&)> onSuccess,
                                            FundAccountCallback onFailure) {
  // Kept in a field because SendFundAccount needs it only after the contact answer has arrived. A
  // second call before then replaces the address and both callbacks.
  userVPA = vpa;
  onRzpWithdrawalAcCreationSuccess = std::move(onSuccess);
  onRzpWithdrawalAcCreationFailure_ = std::move(onFailure);
  KV_ASSERT(apiController, "a live wallet has its HTTP helper from SetupUserData");
  if (!apiController) {
    ShowError("");
    return;
  }
  Json body{{"name", userName}, {"reference_id", userID}, {"type", "customer"}};
  // Takes the last 10 characters, which drops a leading country prefix: a number of 13 characters
  // is cut from index 3. A shorter one is left out instead of being sent incomplete.
  if (userPhone.size() >= 10) body["contact"] = userPhone.substr(userPhone.size() - 10);
  std::string url = app().settings().GetString("server_base") + "/v1/contacts";
  // The answer comes on the main thread, from a routine of this wallet.
  RunRoutine(apiController->PostAPI(
      [life = life(), this](const std::string& response) {
        // The answer may outlive the wallet, so this test must come before any use of this.
        if (!life.alive()) return;
        auto contact = RzpContact::FromJson(response);
        if (!contact) {
          ShowError(response);
          return;
        }
        Log("contactid" + contact->id);
        SendFundAccount(*contact);
      },
      nullptr, url, body, true));
}

// Second step: ties the address saved by CreateRzpContact to the new contact id. The same parse
// rule decides between success and ShowError.
void KvUserBalanceUtility::SendFundAccount(const RzpContact& contact) {
  KV_ASSERT(apiController, "a live wallet has its HTTP helper from SetupUserData");
  if (!apiController) {
    ShowError("");
    return;
  }
  Json body{{"contact_id", contact.id}, {"account_type", "vpa"}, {"vpa", Json{{"address", userVPA}}}};
  Log("vpa obj:" + body.dump());
  std::string url = app().settings().GetString("server_base") + "/v1/fund_accounts";
  RunRoutine(apiController->PostAPI(
      [life = life(), this](const std::string& response) {
        if (!life.alive()) return;
        auto account = RzpFundAccount::FromJson(response);
        if (!account) {
          ShowError(response);
          return;
        }
        SaveFundAccount(*account);
      },
      nullptr, url, body, true));
}

void KvUserBalanceUtility::SaveFundAccount(const RzpFundAccount& account) {
  if (!HasUser()) {
    ShowError("");
    return;
  }
  // These flat members are the ones GetWithdrawalMethods reads back in a later session, so the two
  // places must change together.
  Json record{{schema::payout_account::kAccount, account.id},
              {schema::payout_account::kVpa, account.vpa.address},
              {schema::payout_account::kContact, account.contact_id}};
  userReference.Child(user::kPayoutAccount).SetValue(record, [life = life(), this, account](const db::Error& e) {
    if (!life.alive()) return;
    // The sequence goes on whatever the outcome of the write; a failed one is said.
    life.Post([this, account, e] {
      userFundAccount = account;
      Log("fundAc Details  :" + account.ToJson().dump() + (e ? " (wd_ac not written: " + e.message + ")" : ""));
      // The slot is copied before the call, because the callback may start another set-up that
      // assigns the slot while the old function is still running.
      auto cb = onRzpWithdrawalAcCreationSuccess;
      if (cb) cb(account);
    });
  });
}

// The one failure exit of payout set-up. The user sees a fixed message, the response text is not
// used, and the callback receives none in place of an account.
void KvUserBalanceUtility::ShowError(const std::string& response) {
  (void)response;
  host::NativePluginManager::Instance(app()).ShowToast("Something went wrong. Please try again later.");
  auto cb = onRzpWithdrawalAcCreationFailure_;
  if (cb) cb(std::nullopt);
}

// ---- request queues -----------------------------------------------------------------------

void KvUserBalanceUtility::PushRequest(std::string_view queue_name, Json members, RecordAnswer answer,
                                       WriteFailed failed) {
  // Owned copy: the callbacks below run after this function has returned, when the caller's view
  // need not be valid any more.
  const std::string queue(queue_name);
  if (!HasUser()) {
    Log(queue + " request: no signed-in user");
    // Failure is reported here too, so a caller waiting on its completion hears about a missing
    // user just as it does about a failed write.
    PostToMain([this, failed] { failed(*this); });
    return;
  }
  // Push gives the record its own key, so repeated requests do not overwrite each other.
  auto record = userReference.Child(queue).Push();
  record.SetValue(members, [life = life(), this, record, answer, failed, queue](const db::Error& e) {
    if (!life.alive()) return;
    life.Post([this, record, answer, failed, queue, e] {
      if (e) {
        Log(queue + " request not written: " + e.message);
        failed(*this);
        return;
      }
      // Listening starts only after the write has succeeded, so a failed request leaves no
      // listener behind. A listener error is logged and does not call failed: the request may
      // already be with the server.
      Listen(record, [this, answer, queue](const db::Error& err, const db::DataSnapshot& snap) {
        if (err) {
          Log(queue + " record listener: " + err.message);
          return;
        }
        answer(*this, snap.Value());
      });
    });
  });
}

// Sends a stake or its return. An amount of -50 takes a stake and needs no tid; 50 gives one back
// and must name the payment.
void KvUserBalanceUtility::UpdateBalanceForGame(int amount, GameCompletion completion, std::optional<std::string> tid) {
  KV_ASSERT(amount <= 0 || tid.has_value(), "a stake given back names the payment it returns");
  gameReqCompletion = std::move(completion);
  Json m{{req::kAmount, amount}, {req::kVersion, 12}};
  if (tid) m[req::kTxn] = *tid;
  PushRequest(
      queue::kStake, std::move(m),
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        // A copy, so that the completion may itself start a new request and refill the slot. The
        // slot is read when the answer arrives, so it holds the latest completion of this queue.
        auto cb = w.gameReqCompletion;
        if (!s || !cb) return;
        // Done counts only together with its transaction id. A record with s = 1 and no tid calls
        // nothing and waits for the next change; s = 0 needs no other member.
        if (*s == 1 && r.contains(req::kTxn))
          cb(true, AsText(r[req::kTxn]));
        else if (*s == 0)
          cb(false, "");
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.gameReqCompletion) cb(false, "");
      });
}

void KvUserBalanceUtility::EnterRoomWithGameId(const std::string& gameId, EnterRoomCompletion completion, int type,
                                               std::optional<std::string> tid) {
  KV_ASSERT(type == 0 || type == 1, "a room entry is a join (1) or a leave (0)");
  enterPvtRoomCompletion = std::move(completion);
  auto* session = app().Find<UserSession>();
  // Without a signed-in session the name and image go out as empty strings, so the player object
  // keeps its full set of members.
  bool in = session && session->SignedIn();
  namespace player = schema::player;
  Json pi{{player::kName, in ? FirstWord(session->DisplayName()) : std::string()},
          {player::kImage, in ? session->PhotoUrl() : std::string()},
          {player::kColour, "RED"},
          {player::kUserId, userID}};
  Json m{{req::kPlayer, pi}, {req::kGame, gameId}, {req::kType, type}};
  if (tid) m[req::kTxn] = *tid;
  PushRequest(
      queue::kTableEntry, std::move(m),
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        auto cb = w.enterPvtRoomCompletion;
        if (!s || !cb) return;
        if (*s == 1 && r.contains(req::kTxn) && r.contains(req::kType)) {
          auto t = WholeNumber(r[req::kType]);
          if (!t) return;  // an echoed type that is not a whole number is not an answer
          // The type comes from the record, not from the request, so the caller learns which of
          // join or leave was answered.
          cb(true, AsText(r[req::kTxn]), static_cast<int>(*t));
        } else if (*s == 0) {
          // The last argument is a fixed 1 here and in the failed-write case below, not the type
          // that was asked for.
          cb(false, "", 1);
        }
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.enterPvtRoomCompletion) cb(false, "", 1);
      });
}

// Moves balance into chips. Converting 200 from the referral balance is amount -200 with isRef 1;
// a positive amount trips the assertion.
void KvUserBalanceUtility::BalanceConversionReq(int amount, FlagCompletion completion, int isRef) {
  KV_ASSERT(amount <= 0, "a conversion is asked for as a negative amount");
  KV_ASSERT(isRef == 0 || isRef == 1, "isRef is 0 (winnings) or 1 (referral balance)");
  conversionReqCompletion = std::move(completion);
  PushRequest(
      queue::kConvert, Json{{req::kAmount, amount}, {req::kMarker, 1}, {req::kFromReferral, isRef}},
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        auto cb = w.conversionReqCompletion;
        if (!s || !cb) return;
        // This queue's answer has no further members, so the status alone decides.
        if (*s == 1)
          cb(true);
        else if (*s == 0)
          cb(false);
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.conversionReqCompletion) cb(false);
      });
}

void KvUserBalanceUtility::CreateOrder(int amount, OrderCompletion completion) {
  orderReqCompletion = std::move(completion);
  PushRequest(
      queue::kDeposit, Json{{req::kAmount, amount}, {req::kVersion, 12}},
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        auto cb = w.orderReqCompletion;
        if (!s || !cb) return;
        // Both the transaction id and the order id must be present before success is reported;
        // with one of them missing the record is treated as not answered yet.
        if (*s == 1 && r.contains(req::kTxn) && r.contains(req::kOrder))
          cb(true, AsText(r[req::kTxn]), AsText(r[req::kOrder]));
        else if (*s == 0)
          cb(false, "", "");
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.orderReqCompletion) cb(false, "", "");
      });
}

void KvUserBalanceUtility::CreateWdRequest(int amount, GameCompletion completion, int isRef) {
  KV_ASSERT(amount <= 0, "a withdrawal is asked for as a negative amount");
  KV_ASSERT(isRef == 0 || isRef == 1, "isRef is 0 (winnings) or 1 (referral balance)");
  withdrawalReqCompletion = std::move(completion);
  Json m{{req::kAmount, amount}, {req::kMarker, 1}, {req::kFromReferral, isRef}};
  // The id is known only after GetWithdrawalMethods has found an account or SaveFundAccount has
  // stored one. Otherwise the member is left out and the request is still sent.
  if (userFundAccount) m[req::kFundAccount] = userFundAccount->id;
  PushRequest(
      queue::kWithdraw, std::move(m),
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        auto cb = w.withdrawalReqCompletion;
        if (!s || !cb) return;
        if (*s == 1 && r.contains(req::kTxn))
          cb(true, AsText(r[req::kTxn]));
        else if (*s == 0)
          cb(false, "");
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.withdrawalReqCompletion) cb(false, "");
      });
}

// Does not go through PushRequest: there is no completion slot, no listener and no report of a
// failed write. That is why it makes its own user check.
void KvUserBalanceUtility::WinTransaction(int winAmount, const std::string& gameID) {
  if (!HasUser()) {
    Log("WinTransaction: no signed-in user");
    return;
  }
  userReference.Child(queue::kWin)
      .Push()
      .SetValue(Json{{req::kAmount, winAmount}, {req::kGame, gameID}, {req::kMarker, 1}});
}

// Asks for a match fee back by transaction id alone; no amount is sent. The completion learns only
// whether it was done or refused, and a failed write also reads as false.
void KvUserBalanceUtility::RefundRequest(const std::string& transactionID, FlagCompletion completion) {
  refundReqCompletion = std::move(completion);
  PushRequest(
      queue::kRefund, Json{{req::kTxn, transactionID}, {req::kMarker, 1}},
      [](KvUserBalanceUtility& w, const Json& r) {
        auto s = Status(r);
        auto cb = w.refundReqCompletion;
        if (!s || !cb) return;
        if (*s == 1)
          cb(true);
        else if (*s == 0)
          cb(false);
      },
      [](KvUserBalanceUtility& w) {
        if (auto cb = w.refundReqCompletion) cb(false);
      });
}

}  // namespace kv::wallet
