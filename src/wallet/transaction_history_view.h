#pragma once
// The transaction view: the user's last 50 wa_txn records, newest first, each row with
// its title, signed amount, time, id, outcome and closing balance; the refund of a match
// fee not yet refunded (ref_rq through the wallet); and the support query, pushed under
// q for the support team.
//
// TransactionHistoryView is a controller on the view node; rows are nodes below its grid,
// each with a TransactionCell. Database answers are posted to the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::wallet {

struct TransactionObject {
  std::string transactionId;
  int32_t amount = 0;
  int32_t status = 0;
  int32_t closingBalance = 0;
  int64_t timestamp = 0;
  std::optional<std::string> rzpOrderId;
  std::optional<std::string> rzpPaymentId;
  std::optional<std::string> gameroomId;
  std::optional<std::string> txnType;
  bool csRefund = false;
  static TransactionObject FromRecord(const std::string& key, const nlohmann::json& record);
};

// "dd/MMM/yyyy hh:mm tt" in local time of t_ms / 1000 whole seconds.
std::string HistoryTime(int64_t t_ms);

class TransactionCell : public Controller {
 public:
  void ConfigureView(const TransactionObject& transaction);
  void RequestRefund();
  void RefundReqCompletion(bool completed);

  Label* titleLabel = nullptr;
  Label* amountLabel = nullptr;
  Label* timeStampLabel = nullptr;
  Label* transactionIdLabel = nullptr;
  Label* closingBalanceLabel = nullptr;
  Node* successView = nullptr;
  Node* failiureView = nullptr;
  Node* refundButton = nullptr;
  TransactionObject dataObj;
  std::string templateTitle = "Transaction";
};

struct TransactionHistoryWidgets {
  Node* chatGrid = nullptr;
  Node* contactView = nullptr;
  TextInput* queryTF = nullptr;
  Button* submitButton = nullptr;
  Button* closeContactButton = nullptr;
  Button* contactSupportButton = nullptr;
  Button* closeButton = nullptr;
};

TransactionHistoryWidgets BuildTransactionHistoryWidgets(Node& view);

class TransactionHistoryView : public Controller {
 public:
  explicit TransactionHistoryView(TransactionHistoryWidgets w) : w_(w) {}
  static TransactionHistoryView& AddTo(Engine& engine, Node& view);

  void OnCreated() override;
  void FetchTransactionData();
  void PrepareList();
  void OnQueryValueChanged();
  void SubmitQueryAction();
  void ContactSupportAction();
  void CloseAction();
  void CloseContactAction();

  db::DatabaseReference reference;
  std::vector<TransactionObject> allTransactions;
  std::vector<TransactionCell*> allCells;
  std::string query;

  const TransactionHistoryWidgets& widgets() const { return w_; }

 private:
  TransactionHistoryWidgets w_;
};

}  // namespace kv::wallet
