/*
 * Lets the user pick an amount and either withdraw it or convert it into chips, and registers the
 * account that payouts go to. OnFirstFrame loads the amounts into amountArr and the dropdown; a
 * pick sets selectedAmount, and NextAction checks it against the balance and sends it to the
 * wallet, whose answer ends in WDRequestCreated or ChipsConverted. The mode fields
 * isConversionFlow and isReferalFlow steer captions, balance and request, so they must be set
 * before the user presses the button. The second controller collects a name and a UPI address and
 * hands them to the wallet.
 */
#include "wallet/withdraw_view.h"

#include <cmath>

#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"

namespace kv::wallet {

namespace {

using host::NativePluginManager;

// Prints a float amount without decimals: 50.0 gives 50, where std::to_string on the float itself
// would give 50.000000.
std::string Whole(double x) { return std::to_string(static_cast<int64_t>(std::floor(x))); }

// Refuses what does not fit instead of clamping it, since a changed amount would be offered to the
// user as real. A float such as 50.0 and digits as text are refused too.
std::optional<int32_t> Int32(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  int64_t x = v.get<int64_t>();
  if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(x);
}

}  // namespace

WithdrawWidgets BuildWithdrawWidgets(Node& view) {
  WithdrawWidgets w;
  w.headingLabel = &AddLabel(view, "headingLabel", "WITHDRAW BALANCE");
  w.amountDropdown = &AddDropdown(view, "withdrawAmountDropdown");
  w.upiLabel = &AddLabel(view, "upiLabel");
  w.nextButton = &AddButton(view, "withdrawNextButton", "NEXT");
  // The caption is a label on the button's child node named Text. The result of Find is used
  // untested, so AddButton has to create that child.
  w.withdrawButtonText = w.nextButton->node().Find("Text")->Get<Label>();
  w.closeButton = &AddButton(view, "closeWithdrawButton", "CLOSE");
  w.successView = &AddView(view, "withdrawSuccessView");
  w.transactionIDLabel = &AddLabel(*w.successView, "transactionIDLabel");
  w.failiureView = &AddView(view, "withdrawFailureView");
  // No pointer is kept for this label, as its text stays the same; showing or hiding its parent is
  // enough.
  AddLabel(*w.failiureView, "withdrawFailureText", "Withdrawal Failed");
  w.shareView = &AddView(view, "shareView");
  return w;
}

WithdrawView& WithdrawView::AddTo(Engine& engine, Node& view) {
  WithdrawView& v = engine.AddController<WithdrawView>(view, BuildWithdrawWidgets(view));
  v.w_.nextButton->on_click.AddListener([&v] { v.NextAction(); });
  v.w_.closeButton->on_click.AddListener([&v] { v.CloseAction(); });
  return v;
}

// Without a wallet the balance is 0, so NextAction refuses any positive amount.
int32_t WithdrawView::Balance() const {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return 0;
  return isReferalFlow == 1 ? wallet->refBalance : wallet->winBalance;
}

void WithdrawView::OnFirstFrame() {
  if (auto* db = app().Find<db::Database>()) reference = db->Root();
  // Options and amountArr are emptied together because the dropdown index is used directly as an
  // index into amountArr.
  w_.amountDropdown->ClearOptions();
  w_.amountDropdown->on_change.AddListener([this](int i) { DropdownValueChangedHandler(i); });
  amountArr.clear();
  // With no database the amounts stay empty, selectedAmount keeps its 0 and NextAction returns at
  // once.
  if (!reference.Valid()) return;
  NativePluginManager::Instance(app()).ShowLoader();
  reference.Child(schema::Path({schema::kConf, schema::wallet_conf::kWithdrawAmounts}))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& snap) {
        // A failed read becomes a null value, which fails the is_object tests below; the loader is
        // then hidden and nothing else changes.
        Json value = e ? Json() : snap.Value();
        life.Post([this, value] {
          auto& bridge = NativePluginManager::Instance(app());
          // Inside the lambda value is const, and the const operator[] of nlohmann::json requires
          // the key to exist, hence the contains test first.
          const Json& list = value.is_object() && value.contains("list") ? value["list"] : Json();
          auto min = value.is_object() && value.contains("min") ? Int32(value["min"]) : std::nullopt;
          bool mod_ok = value.is_object() && value.contains("mod") && value["mod"].is_number();
          std::vector<int32_t> amounts;
          bool list_ok = list.is_array();
          if (list_ok)
            for (const auto& a : list) {
              auto x = Int32(a);
              // A single bad entry rejects the whole list, so the user is not shown a list with
              // gaps.
              if (!x) {
                list_ok = false;
                break;
              }
              amounts.push_back(*x);
            }
          // All three settings are applied or none, so amounts from the database are not mixed
          // with an old modulous.
          if (list_ok && min && mod_ok) {
            amountArr = amounts;
            minWithraw = *min;
            modulous = value["mod"].get<float>();
            auto* wallet = KvUserBalanceUtility::Instance(app());
            // the winnings balance in both modes, as the list has always been built
            if (!amountArr.empty() && wallet && wallet->winBalance < amountArr.back())
              amountArr.insert(amountArr.begin(), wallet->winBalance);
            std::vector<std::string> options;
            // Options follow the order of amountArr, so that index i means the same amount in
            // both.
            for (int32_t a : amountArr) {
              options.push_back(std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + " " + std::to_string(a));
              Log(options.back());
            }
            w_.amountDropdown->AddOptions(options);
            // Index 1 is the second entry: 50 in the example with 70 in front, or 100 when the
            // list 50, 100, 200 was left alone.
            w_.amountDropdown->SetValue(1);
          }
          bridge.HideLoader();
        });
      });
}

// Switches the texts between the two modes. The flag is set first and stays in force for Caption
// and NextAction until the next call or CloseAction.
void WithdrawView::ShowConversionFlow(bool show) {
  isConversionFlow = show;
  if (show) {
    w_.headingLabel->text = "CONVERT";
    w_.upiLabel->text = "";
    w_.withdrawButtonText->text = "GET " + Whole(withdrawalAmount) + " CHIPS";
  } else {
    w_.headingLabel->text = "WITHDRAW BALANCE";
    auto* wallet = KvUserBalanceUtility::Instance(app());
    // Without a registered account the label shows its prefix with nothing after it.
    std::string vpa = wallet && wallet->userFundAccount ? wallet->userFundAccount->vpa.address : "";
    w_.upiLabel->text = "UPI ID : " + vpa;
    w_.withdrawButtonText->text = "NEXT";
  }
}

void WithdrawView::Caption() {
  if (isConversionFlow) {
    w_.withdrawButtonText->text = "GET " + Whole(withdrawalAmount) + " CHIPS";
    return;
  }
  auto* wallet = KvUserBalanceUtility::Instance(app());
  int32_t count = wallet ? wallet->withdrawlCount : 0;
  // With modulous 3, a count of 6 leaves remainder 0 and gives NEXT, while 4 leaves 1 and gives
  // WITHDRAW. A count of 0 is excluded because its remainder is 0 as well, and a modulous of 0
  // because fmod would return NaN.
  bool next = count != 0 && modulous != 0 && std::fmod(static_cast<float>(count), modulous) == 0;
  w_.withdrawButtonText->text = next ? "NEXT" : "WITHDRAW";
}

void WithdrawView::DropdownValueChangedHandler(int index) {
  if (index < 0 || static_cast<size_t>(index) >= amountArr.size()) return;
  // The choice is stored even when it exceeds the balance. The toast below just warns, and
  // NextAction does the refusing.
  selectedAmount = amountArr[static_cast<size_t>(index)];
  withdrawalAmount = static_cast<float>(selectedAmount);
  int32_t balance = Balance();
  if (balance < selectedAmount)
    NativePluginManager::Instance(app()).ShowToast("Please select a value less than wallet balance (" +
                                                   std::string(KvUserBalanceUtility::RUPEE_SYMBOL) +
                                                   std::to_string(balance) + ")");
  // Runs last, since in conversion mode the caption is made from the withdrawalAmount set above.
  Caption();
}

void WithdrawView::NextAction() {
  // Covers both the time before any choice and a balance of 0 that was put in front of the list.
  if (selectedAmount <= 0) return;
  auto& bridge = NativePluginManager::Instance(app());
  // Compared again at the press, because the balance may have changed since the amount was picked.
  if (Balance() < selectedAmount) {
    bridge.ShowToast("Please select a value less than your wallet balance");
    return;
  }
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return;
  if (!isConversionFlow) {
    InitiatePayout();
    return;
  }
  bridge.ShowLoader();
  // The wallet is given the amount as a debit, so 50 is sent as -50; RequestWithdrawal does the
  // same.
  wallet->BalanceConversionReq(-selectedAmount, [life = life(), this](bool ok) {
    if (life.alive()) ChipsConverted(ok);
  }, isReferalFlow);
}

// NextAction has already found the wallet when this runs. The loader shown here is taken down by
// WDRequestCreated.
void WithdrawView::InitiatePayout() {
  auto& bridge = NativePluginManager::Instance(app());
  bridge.ShowToast("Processing Withdrawal. Please Wait...");
  bridge.ShowLoader();
  RequestWithdrawal();
}

void WithdrawView::RequestWithdrawal() {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return;
  wallet->CreateWdRequest(-selectedAmount, [life = life(), this](bool ok, const std::string& tid) {
    // The view may have been destroyed while the request was under way.
    if (life.alive()) WDRequestCreated(ok, tid);
  }, isReferalFlow);
}

// Sets both result views each time, so a success after a failed attempt does not leave the failure
// showing.
void WithdrawView::WDRequestCreated(bool success, const std::string& transactionId) {
  NativePluginManager::Instance(app()).HideLoader();
  if (success) {
    w_.transactionIDLabel->text = "TRANSACTION ID : " + transactionId;
    w_.successView->SetVisible(true);
    w_.failiureView->SetVisible(false);
  } else {
    w_.successView->SetVisible(false);
    w_.failiureView->SetVisible(true);
  }
}

void WithdrawView::ChipsConverted(bool success) {
  auto& bridge = NativePluginManager::Instance(app());
  bridge.HideLoader();
  if (success) {
    bridge.ShowToast("Chips converted Successfully");
    // Closing also ends conversion mode. After a failure the view stays open with the amount still
    // chosen, so the user can press again.
    CloseAction();
  } else {
    bridge.ShowToast(KvUserBalanceUtility::ERROR_GENERIC);
  }
}

// Clears the result of the last request so that the next opening does not show it. selectedAmount
// and isReferalFlow keep their values.
void WithdrawView::CloseAction() {
  w_.transactionIDLabel->text = "";
  w_.shareView->SetVisible(false);
  w_.successView->SetVisible(false);
  w_.failiureView->SetVisible(false);
  node().SetVisible(false);
  isConversionFlow = false;
}

// ---------------------------------------------------------------------- bank details

WithdrawalDetailsWidgets BuildWithdrawalDetailsWidgets(Node& view) {
  WithdrawalDetailsWidgets w;
  w.nameField = &AddInput(view, "nameField", "NAME", 50);
  w.vpaField = &AddInput(view, "vpaField", "UPI ID", 100);
  w.saveButton = &AddButton(view, "saveBankDetailsButton", "SAVE");
  w.closeButton = &AddButton(view, "closeBankDetailsButton", "CLOSE");
  return w;
}

WithdrawalDetailsViewScript& WithdrawalDetailsViewScript::AddTo(Engine& engine, Node& view) {
  // The input listeners copy the texts into userName and userVPA, which are what SaveAction sends.
  auto& v = engine.AddController<WithdrawalDetailsViewScript>(view, BuildWithdrawalDetailsWidgets(view));
  v.w_.nameField->on_change.AddListener([&v](const std::string&) { v.OnNameValueChanged(); });
  v.w_.vpaField->on_change.AddListener([&v](const std::string&) { v.OnVPAValueChanged(); });
  v.w_.saveButton->on_click.AddListener([&v] { v.SaveAction(); });
  v.w_.closeButton->on_click.AddListener([&v] { v.CloseAction(); });
  return v;
}

void WithdrawalDetailsViewScript::OnNameValueChanged() { userName = w_.nameField->text(); }
void WithdrawalDetailsViewScript::OnVPAValueChanged() { userVPA = w_.vpaField->text(); }

void WithdrawalDetailsViewScript::SaveAction() {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return;
  NativePluginManager::Instance(app()).ShowLoader();
  // Whichever callback comes, it has to take down the loader shown above; DetailsSaved and
  // ShowError both begin with that.
  wallet->CreateRzpContact(
      userName, userVPA,
      [life = life(), this](const RzpFundAccount& account) {
        if (life.alive()) DetailsSaved(account);
      },
      [life = life(), this](const std::optional<RzpFundAccount>&) {
        if (life.alive()) ShowError();
      });
}

// The account itself is not used here; ShowConversionFlow reads the address from the wallet's
// userFundAccount.
void WithdrawalDetailsViewScript::DetailsSaved(const RzpFundAccount&) {
  auto& bridge = NativePluginManager::Instance(app());
  bridge.HideLoader();
  bridge.ShowToast("Withdrawal details save. You may now withdraw to you saved account.");
  node().SetVisible(false);
}

// The typed texts are not cleared, so SaveAction can send them again when the view is reopened.
void WithdrawalDetailsViewScript::ShowError() {
  NativePluginManager::Instance(app()).HideLoader();
  node().SetVisible(false);
}

void WithdrawalDetailsViewScript::CloseAction() { node().SetVisible(false); }

}  // namespace kv::wallet
