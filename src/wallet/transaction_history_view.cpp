/*
 * Loads the wallet user's money records and draws them as rows, some with a refund button, and
 * sends support queries typed in a form beside them. FetchTransactionData turns database children
 * into TransactionObjects and passes them through allTransactions to PrepareList, which builds a
 * row and a TransactionCell for each. The JSON helpers accept numbers stored in several forms, so
 * a record with odd members still gives a row. AddTo wires the controls, and OnCreated must have
 * found the database before a fetch or a query can go out.
 */
#include "wallet/transaction_history_view.h"

#include <algorithm>
#include <ctime>

#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {

namespace {

using host::NativePluginManager;
using Json = nlohmann::json;

// A whole number from an integer, a float with no fraction or digits as text.
std::optional<int64_t> Number(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The cast drops the fraction, so the comparison holds for whole values alone: 12.0 gives 12,
    // while 12.5 is cut to 12, differs and is refused.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Eighteen characters hold at most 18 digits, below the int64_t limit of about 9.2e18, so
    // std::stoll below cannot go out of range.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t i = s[0] == '-' ? 1 : 0;
    // A lone minus sign has no digits; the loop below would let it through and std::stoll would
    // throw.
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// Clamps to the nearest int32_t limit instead of wrapping, so 3000000000 becomes 2147483647 and
// keeps its sign.
int32_t Int32(int64_t x) {
  if (x < INT32_MIN) return INT32_MIN;
  if (x > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(x);
}

// Gives none both for an absent member and for one that is not text; a number is not converted.
std::optional<std::string> Text(const Json& rec, std::string_view key) {
  auto it = rec.find(std::string(key));
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A closing balance member: empty text gives -1, a number its value, anything else none.
std::optional<int64_t> Closing(const Json& rec, std::string_view key) {
  // The -1 for empty text makes ConfigureView leave the closing balance blank. An absent member
  // gives none, and the caller then keeps the value it already has.
  auto it = rec.find(std::string(key));
  if (it == rec.end()) return std::nullopt;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return -1;
  return Number(*it);
}

void Toast(App& app, const std::string& text) { NativePluginManager::Instance(app).ShowToast(text); }

}  // namespace

// Builds a row's data from a child's key and JSON. Members that are absent or cannot be read fall
// back to 0, none or false, so a damaged record does not throw; one that is no object at all
// yields just its id.
TransactionObject TransactionObject::FromRecord(const std::string& key, const Json& rec) {
  TransactionObject t;
  t.transactionId = key;
  if (!rec.is_object()) return t;
  auto num = [&](std::string_view k) -> std::optional<int64_t> {
    auto it = rec.find(std::string(k));
    return it == rec.end() ? std::nullopt : Number(*it);
  };
  t.amount = Int32(num(schema::txn::kAmount).value_or(0));
  t.status = Int32(num(schema::txn::kStatus).value_or(0));
  // Must follow the plain status: when the override is present it replaces that value, whatever it
  // was.
  if (auto suc = num(schema::txn_more::kStatusOverride)) t.status = Int32(*suc);
  if (auto bl = Closing(rec, schema::txn::kBalanceAfter)) t.closingBalance = Int32(*bl);
  // Read after the first balance member so that it wins when both are present: 120 followed by 80
  // leaves 80, and 120 followed by empty text leaves -1.
  if (auto dbl = Closing(rec, schema::txn::kChipsAfter)) t.closingBalance = Int32(*dbl);
  t.timestamp = num(schema::txn::kTime).value_or(0);
  t.rzpOrderId = Text(rec, schema::txn_more::kOrder);
  t.rzpPaymentId = Text(rec, schema::txn_more::kPayment);
  t.gameroomId = Text(rec, schema::txn::kRoom);
  t.txnType = Text(rec, schema::txn::kType);
  t.csRefund = num(schema::txn_more::kSupportRefunded).value_or(0) == 1;
  return t;
}

std::string HistoryTime(int64_t t_ms) {
  // Integer division drops the milliseconds: 1999 gives second 1. A record without a time carries
  // 0 and so shows the start of the Unix epoch in local time.
  std::time_t secs = static_cast<std::time_t>(t_ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d/%b/%Y %I:%M %p", &local);
  return buf;
}

void TransactionCell::ConfigureView(const TransactionObject& t) {
  // The cell keeps its own copy because RequestRefund needs the id later, when the list the
  // argument came from may have been cleared.
  dataObj = t;
  // Hidden first, so that just the one branch for an unrefunded match fee has to show it.
  refundButton->SetVisible(false);
  std::string type = t.txnType.value_or("");
  std::string title = templateTitle;
  if (type == KvUserBalanceUtility::TRANSACTION_TYPE_WALLET) {
    // The refund flag is tested before the sign, so a fee already refunded gets no button. An
    // amount of 0 falls to the last branch, as a reversal.
    if (t.csRefund) {
      title = "Refund";
    } else if (t.amount < 0) {
      title = "Match Fees";
      refundButton->SetVisible(true);
    } else {
      title = "Match Fees Reversal";
    }
  } else if (type == KvUserBalanceUtility::TRANSACTION_TYPE_WALLET_WIN) {
    title = "Match Winning Prize";
  } else if (type == KvUserBalanceUtility::TRANSACTION_TYPE_WITHDRAW) {
    title = "Withdrawal";
  } else if (type == KvUserBalanceUtility::TRANSACTION_TYPE_DEPOSIT) {
    title = "Deposit";
  } else if (type == KvUserBalanceUtility::TRANSACTION_TYPE_WITHDRAW_REVERSED) {
    title = "Failed Withdrawal Reversal";
  } else if (type == KvUserBalanceUtility::TRANSACTION_TYPE_REF_WITHDRAW) {
    title = "Rerferral Withdraw Request";
  }
  titleLabel->text = title;
  transactionIdLabel->text = "Transaction ID : " + t.transactionId;
  std::string rupee = KvUserBalanceUtility::RUPEE_SYMBOL;
  // The sign is written apart from the digits, so -50 reads as a minus, the currency symbol and
  // 50. Widening to int64_t first matters for INT32_MIN, whose negation does not fit in int32_t.
  amountLabel->text = t.amount < 0 ? "- " + rupee + std::to_string(-static_cast<int64_t>(t.amount))
                                   : "+ " + rupee + std::to_string(t.amount);
  timeStampLabel->text = HistoryTime(t.timestamp);
  successView->SetVisible(t.status == 1);
  // Any status but 1 counts as not successful, including the 0 of a record without one.
  failiureView->SetVisible(t.status != 1);
  closingBalanceLabel->text = t.closingBalance < 0 ? "" : "Closing Balance : " + std::to_string(t.closingBalance);
}

void TransactionCell::RequestRefund() {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  // Checked before ShowLoader, since without a wallet no answer would come to hide the loader
  // again.
  if (!wallet) return;
  NativePluginManager::Instance(app()).ShowLoader();
  wallet->RefundRequest(dataObj.transactionId, [life = life(), this](bool ok) {
    // PrepareList may have destroyed this cell before the answer comes, so life is asked before
    // this is touched.
    if (life.alive()) RefundReqCompletion(ok);
  });
  Log("refund requested for " + dataObj.transactionId);
}

void TransactionCell::RefundReqCompletion(bool completed) {
  NativePluginManager::Instance(app()).HideLoader();
  Toast(app(), completed ? "Chips Refunded Successfully" : "Refund cannot be processed for this transaction.");
}

TransactionHistoryWidgets BuildTransactionHistoryWidgets(Node& view) {
  TransactionHistoryWidgets w;
  w.chatGrid = &AddView(view, "transactionGrid");
  w.chatGrid->SetVisible(true);
  w.closeButton = &AddButton(view, "closeTransactionsButton", "CLOSE");
  w.contactSupportButton = &AddButton(view, "contactSupportButton", "SUPPORT");
  // Made before the input and the two buttons that are placed inside it.
  w.contactView = &AddView(view, "contactView");
  w.queryTF = &AddInput(*w.contactView, "queryTF", "Describe your query/issue", 500);
  w.submitButton = &AddButton(*w.contactView, "submitQueryButton", "SUBMIT");
  w.closeContactButton = &AddButton(*w.contactView, "closeContactButton", "CLOSE");
  return w;
}

TransactionHistoryView& TransactionHistoryView::AddTo(Engine& engine, Node& view) {
  // The widgets are built first because the constructor takes them. The listeners hold a reference
  // to the controller, so it has to outlive their use.
  auto& v = engine.AddController<TransactionHistoryView>(view, BuildTransactionHistoryWidgets(view));
  v.w_.queryTF->on_change.AddListener([&v](const std::string&) { v.OnQueryValueChanged(); });
  v.w_.submitButton->on_click.AddListener([&v] { v.SubmitQueryAction(); });
  v.w_.closeContactButton->on_click.AddListener([&v] { v.CloseContactAction(); });
  v.w_.contactSupportButton->on_click.AddListener([&v] { v.ContactSupportAction(); });
  v.w_.closeButton->on_click.AddListener([&v] { v.CloseAction(); });
  return v;
}

void TransactionHistoryView::OnCreated() {
  // Without a database the reference stays unset; FetchTransactionData and SubmitQueryAction test
  // it with Valid() and do nothing then.
  if (auto* db = app().Find<db::Database>()) reference = db->Root();
}

void TransactionHistoryView::FetchTransactionData() {
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet || !reference.Valid()) return;
  NativePluginManager::Instance(app()).ShowLoader();
  // The answer appends to this vector, so the records of an earlier fetch must go first.
  allTransactions.clear();
  reference.Child(schema::kTransactions)
      .OrderByChild(std::string(schema::txn::kUser))
      .EqualTo(wallet->userID)
      .LimitToLast(50)
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& snap) {
        bool ok = !e;
        std::vector<std::pair<std::string, Json>> children;
        // Keys and values are copied out because the posted lambda may run after the snapshot
        // reference has ended.
        if (ok)
          for (const auto& child : snap.Children()) children.emplace_back(child.Key(), child.Value());
        life.Post([this, ok, children] {
          NativePluginManager::Instance(app()).HideLoader();
          // On an error PrepareList is not reached, so rows drawn earlier stay on the screen.
          if (!ok) return;
          for (const auto& [key, value] : children) {
            if (value.is_null()) break;
            allTransactions.push_back(TransactionObject::FromRecord(key, value));
          }
          // The query delivers the newest record last, while the grid is filled from the top.
          std::reverse(allTransactions.begin(), allTransactions.end());
          PrepareList();
        });
      });
}

void TransactionHistoryView::PrepareList() {
  // Destroying the nodes leaves the pointers in allCells dangling, so the vector is cleared before
  // new rows are added.
  for (auto* cell : allCells) engine().Destroy(cell->node());
  allCells.clear();
  for (const auto& t : allTransactions) {
    Node& row = AddView(*w_.chatGrid, "transactionCell");
    row.SetVisible(true);
    auto& cell = engine().AddController<TransactionCell>(row);
    cell.titleLabel = &AddLabel(row, "titleLabel");
    cell.amountLabel = &AddLabel(row, "amountLabel");
    cell.timeStampLabel = &AddLabel(row, "timeStampLabel");
    cell.transactionIdLabel = &AddLabel(row, "transactionIdLabel");
    cell.closingBalanceLabel = &AddLabel(row, "closingBalanceLabel");
    cell.successView = &AddView(row, "successView");
    cell.failiureView = &AddView(row, "failiureView");
    Button& refund = AddButton(row, "refundButton", "REFUND");
    cell.refundButton = &refund.node();
    refund.on_click.AddListener([&cell] { cell.RequestRefund(); });
    // ConfigureView writes through the label and node pointers without testing them, so all of
    // them must be set by now.
    cell.ConfigureView(t);
    allCells.push_back(&cell);
  }
}

// SubmitQueryAction reads this copy, not the input field.
void TransactionHistoryView::OnQueryValueChanged() { query = w_.queryTF->text(); }

void TransactionHistoryView::SubmitQueryAction() {
  if (query.empty()) {
    Toast(app(), "Please enter your query/issue");
    return;
  }
  auto* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet || !reference.Valid()) return;
  std::string name;
  // A user who is not signed in still sends the query, with an empty name.
  if (auto* s = app().Find<UserSession>(); s && s->SignedIn()) name = s->DisplayName();
  namespace q = schema::support_query;
  // The time is a marker that the database replaces with its own clock, so a wrong phone clock
  // does not matter.
  Json record = {{q::kText, query},
                 {q::kUser, wallet->userID},
                 {q::kPhone, wallet->userPhone},
                 {q::kName, name},
                 {q::kTime, db::ServerTimestamp()}};
  NativePluginManager::Instance(app()).ShowLoader();
  reference.Child(schema::kSupportQueries).Push().SetValue(record, [life = life(), this](const db::Error& e) {
    // The error is reduced to a bool here, as the reference to it may be gone when the posted
    // lambda runs.
    life.Post([this, failed = static_cast<bool>(e)] {
      auto& bridge = NativePluginManager::Instance(app());
      if (failed) {
        bridge.ShowToast("Something went wrong. Please try again");
        bridge.HideLoader();
        return;
      }
      w_.contactView->SetVisible(false);
      bridge.HideLoader();
      bridge.ShowToast("Query submitted successfully");
    });
  });
}

void TransactionHistoryView::ContactSupportAction() {
  std::string url = app().settings().GetString("telegram_url");
  // With no address in the settings the button does nothing.
  if (!url.empty()) engine().OpenBrowser(url);
}

void TransactionHistoryView::CloseAction() { node().SetVisible(false); }
void TransactionHistoryView::CloseContactAction() { w_.contactView->SetVisible(false); }

}  // namespace kv::wallet
