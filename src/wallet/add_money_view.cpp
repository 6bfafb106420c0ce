/*
 * Runs a deposit from choosing an amount to showing its outcome. OnFirstFrame registers for
 * payment reports and loads the amounts into the dropdown, whose handler sets selectedAmount.
 * AddMoneyAction asks the wallet for an order, and OrderCreated starts listening to the
 * transaction's status before it opens the checkout. The success view depends on that status,
 * while a failure can also come straight from the host. The loader is raised and lowered across
 * these callbacks, so a new exit path has to lower it too.
 */
#include "wallet/add_money_view.h"

#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {

namespace {

using host::NativePluginManager;

// A JSON array of whole numbers that fit an int32; none otherwise.
std::optional<std::vector<int32_t>> Amounts(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<int32_t> out;
  for (const auto& v : j) {
    if (!v.is_number_integer()) return std::nullopt;
    int64_t x = v.get<int64_t>();
    // Checked before the cast, which would otherwise change the amount; one bad entry rejects the
    // whole list.
    if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
    out.push_back(static_cast<int32_t>(x));
  }
  return out;
}

}  // namespace

AddMoneyWidgets BuildAddMoneyWidgets(Node& view) {
  AddMoneyWidgets w;
  w.amountDropdown = &AddDropdown(view, "amountDropdown");
  w.chipsQtyLabel = &AddLabel(view, "chipsQtyLabel");
  w.txnIdLabel = &AddLabel(view, "txnIdLabel");
  w.payButton = &AddButton(view, "addMoneyButton", "ADD MONEY");
  w.closeButton = &AddButton(view, "closeAddMoneyButton", "CLOSE");
  w.paymentCompletedView = &AddView(view, "paymentCompletedView");
  AddLabel(*w.paymentCompletedView, "paymentCompletedText", "Payment Successful");
  w.paymentFailedView = &AddView(view, "paymentFailedView");
  AddLabel(*w.paymentFailedView, "paymentFailedText", "Payment Failed");
  return w;
}

AddMoneyView& AddMoneyView::AddTo(Engine& engine, Node& view) {
  AddMoneyView& v = engine.AddController<AddMoneyView>(view, BuildAddMoneyWidgets(view));
  v.w_.payButton->on_click.AddListener([&v] { v.AddMoneyAction(); });
  v.w_.closeButton->on_click.AddListener([&v] { v.CloseAction(); });
  return v;
}

void AddMoneyView::OnFirstFrame() {
  if (auto* db = app().Find<db::Database>()) reference = db->Root();
  auto& bridge = NativePluginManager::Instance(app());
  // The receiver captures this, so its id is kept for OnEnded to clear. Without a host the id
  // stays 0.
  if (auto* host = bridge.host())
    payment_receiver_ = host->SetPaymentReceiver([this](const std::string& id) { PaymentCompleted(id); },
                                                 [this](const std::string& id) { PaymentFailed(id); });
  w_.amountDropdown->ClearOptions();
  w_.amountDropdown->on_change.AddListener([this](int i) { DropdownValueChangedHandler(i); });
  // Without a database no amounts are loaded, and AddMoneyAction does nothing while selectedAmount
  // is 0.
  if (!reference.Valid()) return;
  bridge.ShowLoader();
  reference.Child(schema::Path({schema::kConf, schema::wallet_conf::kAddAmounts}))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& snap) {
        // The value is taken out of the snapshot here, so the posted task carries its own copy. An
        // error becomes null, which Amounts refuses, leaving the dropdown empty.
        Json value = e ? Json() : snap.Value();
        life.Post([this, value] {
          auto& bridge = NativePluginManager::Instance(app());
          auto amounts = Amounts(value);
          if (amounts) {
            // Filled before the options are added, because DropdownValueChangedHandler uses the
            // option's position as an index into amountArr.
            amountArr = *amounts;
            std::vector<std::string> options;
            for (int32_t a : amountArr) {
              options.push_back(std::string(KvUserBalanceUtility::RUPEE_SYMBOL) + " " + std::to_string(a));
              Log(options.back());
            }
            w_.amountDropdown->AddOptions(options);
            // Positions count from 0, so this picks the second amount.
            w_.amountDropdown->SetValue(1);
          }
          // Outside the if, so that a failed or malformed load lowers the loader as well.
          bridge.HideLoader();
        });
      });
}

void AddMoneyView::OnEnded() {
  // Removing a listener takes both the reference it was added on and its handle, hence the pairs.
  for (auto& [ref, handle] : listeners_) ref.RemoveListener(handle);
  listeners_.clear();
  if (payment_receiver_ != 0)
    if (auto* host = NativePluginManager::Instance(app()).host()) host->ClearPaymentReceiver(payment_receiver_);
}

void AddMoneyView::DropdownValueChangedHandler(int index) {
  // An index outside the list leaves the earlier selection and label as they were.
  if (index < 0 || static_cast<size_t>(index) >= amountArr.size()) return;
  selectedAmount = amountArr[static_cast<size_t>(index)];
  w_.chipsQtyLabel->text = "Quantity : " + std::to_string(selectedAmount) + " CHIPS";
  Log("selected: " + std::to_string(index));
}

void AddMoneyView::AddMoneyAction() {
  // Zero means nothing has been picked yet; the loaded list may also hold zero or negative
  // amounts, and no order is made for those.
  if (selectedAmount <= 0) return;
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) return;
  // Stays up until OrderCreated, which lowers it on success and failure alike.
  NativePluginManager::Instance(app()).ShowLoader();
  wallet->CreateOrder(selectedAmount, [life = life(), this](bool ok, const std::string& tid, const std::string& oid) {
    // The answer may come after the controller has ended, so life is tested before this is
    // touched.
    if (life.alive()) OrderCreated(ok, tid, oid);
  });
}

void AddMoneyView::OrderCreated(bool success, const std::string& txnID, const std::string& orderID) {
  auto& bridge = NativePluginManager::Instance(app());
  bridge.HideLoader();
  if (!success) {
    bridge.ShowToast(KvUserBalanceUtility::ERROR_GENERIC);
    return;
  }
  transactionId = txnID;
  orderId = orderID;
  w_.txnIdLabel->text = "Transaction ID : " + orderID;
  // Listening starts before the checkout opens, so the status is already being watched while the
  // user pays.
  ListenStatus(txnID);
  // The checkout takes paise: 500 rupees become "50000". The product is made in 64 bits because
  // from 21474837 rupees up it no longer fits an int32.
  bridge.ShowCheckoutView(orderID, std::to_string(static_cast<int64_t>(selectedAmount) * 100));
}

// Each call adds a listener that stays until OnEnded; closing the view does not remove it.
void AddMoneyView::ListenStatus(const std::string& tid) {
  if (!reference.Valid() || tid.empty()) return;
  auto ref = reference.Child(schema::Path({schema::kTransactions, tid, schema::txn::kStatus}));
  auto handle = ref.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (life.alive()) PaymentStatus_ValueChanged(e, s);
  });
  listeners_.emplace_back(ref, handle);
}

// The host's report alone does not show success: the loader goes up and the outcome waits for the
// status in the database.
void AddMoneyView::PaymentCompleted(const std::string& paymentId) {
  NativePluginManager::Instance(app()).ShowLoader();
  Log("Payment Completed " + paymentId);
  if (!transactionId.empty()) ListenStatus(transactionId);
}

// A failure is shown at once, without waiting for the transaction's status.
void AddMoneyView::PaymentFailed(const std::string&) {
  NativePluginManager::Instance(app()).HideLoader();
  w_.paymentFailedView->SetVisible(true);
}

void AddMoneyView::PaymentStatus_ValueChanged(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error || !snapshot.Exists()) return;
  Json v = snapshot.Value();
  if (!v.is_number_integer()) return;
  int64_t s = v.get<int64_t>();
  // Only 0 and 1 are outcomes. Any other number, like an absent value or an error, leaves the view
  // waiting for the next change.
  if (s != 0 && s != 1) return;
  NativePluginManager::Instance(app()).HideLoader();
  (s == 1 ? w_.paymentCompletedView : w_.paymentFailedView)->SetVisible(true);
}

// Clears the traces of this payment so that the next opening starts blank; the loaded amounts and
// the selection stay, since OnFirstFrame is what loads them.
void AddMoneyView::CloseAction() {
  w_.txnIdLabel->text = "";
  transactionId = "";
  orderId = "";
  w_.paymentFailedView->SetVisible(false);
  w_.paymentCompletedView->SetVisible(false);
  node().SetVisible(false);
}

}  // namespace kv::wallet
