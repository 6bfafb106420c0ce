#pragma once
// WithdrawView: withdrawals of winnings (or the referral balance) to the payout account,
// and conversions of them into chips, in one view with two modes set by the lobby
// (ShowConversionFlow, isReferalFlow). Amounts come from conf/wd_amt {list, min, mod}.
// WithdrawalDetailsViewScript: the bank-details view that registers the payout account
// (a name and a UPI address) through the wallet's CreateRzpContact, which goes through
// the server's relay: the phone never holds the gateway's credentials.
//
// Both are controllers on their view nodes; answers arrive on the main thread.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/engine/engine.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {

struct WithdrawWidgets {
  Dropdown* amountDropdown = nullptr;
  Label* upiLabel = nullptr;
  Label* transactionIDLabel = nullptr;
  Label* withdrawButtonText = nullptr;
  Label* headingLabel = nullptr;
  Node* successView = nullptr;
  Node* failiureView = nullptr;
  Node* shareView = nullptr;
  Button* nextButton = nullptr;
  Button* closeButton = nullptr;
};

WithdrawWidgets BuildWithdrawWidgets(Node& view);

class WithdrawView : public Controller {
 public:
  explicit WithdrawView(WithdrawWidgets w) : w_(w) {}
  static WithdrawView& AddTo(Engine& engine, Node& view);

  void OnFirstFrame() override;

  void ShowConversionFlow(bool show);
  void DropdownValueChangedHandler(int index);
  void NextAction();
  void InitiatePayout();
  void RequestWithdrawal();
  void WDRequestCreated(bool success, const std::string& transactionId);
  void ChipsConverted(bool success);
  void CloseAction();

  // ---- fields
  int32_t selectedAmount = 0;
  int32_t minWithraw = 0;
  float withdrawalAmount = 0;
  float modulous = 3;
  db::DatabaseReference reference;
  std::vector<int32_t> amountArr;
  bool isConversionFlow = false;
  int32_t isReferalFlow = 0;

  const WithdrawWidgets& widgets() const { return w_; }

 private:
  // The balance the mode uses: the referral balance or the winnings.
  int32_t Balance() const;
  void Caption();
  WithdrawWidgets w_;
};

struct WithdrawalDetailsWidgets {
  TextInput* nameField = nullptr;
  TextInput* vpaField = nullptr;
  Button* saveButton = nullptr;
  Button* closeButton = nullptr;
};

WithdrawalDetailsWidgets BuildWithdrawalDetailsWidgets(Node& view);

class WithdrawalDetailsViewScript : public Controller {
 public:
  explicit WithdrawalDetailsViewScript(WithdrawalDetailsWidgets w) : w_(w) {}
  static WithdrawalDetailsViewScript& AddTo(Engine& engine, Node& view);

  void OnNameValueChanged();
  void OnVPAValueChanged();
  void SaveAction();
  void DetailsSaved(const RzpFundAccount& account);
  void ShowError();
  void CloseAction();

  std::string userName;
  std::string userVPA;

  const WithdrawalDetailsWidgets& widgets() const { return w_; }

 private:
  WithdrawalDetailsWidgets w_;
};

}  // namespace kv::wallet
