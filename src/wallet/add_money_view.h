#pragma once
// AddMoneyView: the add-money view. The user picks an amount of conf/add_amt; the wallet
// asks the server functions for a gateway order (pg_t); the checkout opens through the
// host bridge with the order id and the amount in paise (the key id only: the gateway's
// secret never reaches the phone); then the view waits for the server to mark the
// deposit's record wa_txn/<tid>/s, 1 paid or 0 failed. The chips are credited by the
// server alone; this view only reports the outcome.
//
// Built on a view node (Build), a controller on that node. The amount list is loaded the
// first time the view is shown (OnFirstFrame of an active node). Database answers come
// on the main thread (value events) or are posted there through life().
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::wallet {

struct AddMoneyWidgets {
  Dropdown* amountDropdown = nullptr;
  Label* txnIdLabel = nullptr;
  Label* chipsQtyLabel = nullptr;
  Node* paymentCompletedView = nullptr;
  Node* paymentFailedView = nullptr;
  Button* payButton = nullptr;
  Button* closeButton = nullptr;
};

// The view's widgets, children of view.
AddMoneyWidgets BuildAddMoneyWidgets(Node& view);

class AddMoneyView : public Controller {
 public:
  explicit AddMoneyView(AddMoneyWidgets w) : w_(w) {}
  // Builds the widgets on view and attaches the controller there.
  static AddMoneyView& AddTo(Engine& engine, Node& view);

  void OnFirstFrame() override;
  void OnEnded() override;

  void DropdownValueChangedHandler(int index);
  void AddMoneyAction();
  void OrderCreated(bool success, const std::string& txnID, const std::string& orderID);
  void PaymentCompleted(const std::string& paymentId);
  void PaymentFailed(const std::string& orderId);
  void PaymentStatus_ValueChanged(const db::Error& error, const db::DataSnapshot& snapshot);
  void CloseAction();

  // ---- fields
  int32_t selectedAmount = 0;
  db::DatabaseReference reference;
  std::vector<int32_t> amountArr;
  std::string transactionId;
  std::string orderId;

  const AddMoneyWidgets& widgets() const { return w_; }

 private:
  void ListenStatus(const std::string& tid);
  AddMoneyWidgets w_;
  int payment_receiver_ = 0;
  std::vector<std::pair<db::DatabaseReference, db::ListenerHandle>> listeners_;
};

}  // namespace kv::wallet
