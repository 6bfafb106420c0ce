/*
 * Shows a player's referral code, shares it, and lists the people who joined with it. The code is
 * derived from the wallet's phone number and is also the database key under which balance,
 * earnings and referred players are read. Opening the page starts two lasting listeners that pass
 * their values to the wallet, while the list is read once per opening, parsed, sorted and then
 * drawn by cloning a hidden template row. Without a code, none of these reads takes place.
 */
#include "lobby/referral_script.h"

#include <algorithm>

#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

namespace ref = schema::referral;

// Drops the first three characters: "abc12345" gives "12345". Three characters or fewer give an
// empty code, which callers treat as having none.
std::string RefCodeOf(const std::string& userPhone) { return userPhone.size() > 3 ? userPhone.substr(3) : ""; }

// Hides the four characters at positions 6 to 9, and each other place where the same four occur:
// "0123456789" becomes "012345****", and "1234121234" becomes "****12****". Texts shorter than 10
// are returned unmasked.
std::string MaskRefNumber(const std::string& mo) {
  if (mo.size() < 10) return mo;
  const std::string part = mo.substr(6, 4);
  std::string out;
  for (size_t i = 0; i < mo.size();) {
    if (mo.compare(i, part.size(), part) == 0) {
      out += "****";
      i += part.size();
    } else {
      out += mo[i++];
    }
  }
  return out;
}

std::vector<Refobj> ParseRefs(const nlohmann::json& all_refs) {
  std::vector<Refobj> out;
  if (!all_refs.is_object()) return out;
  for (auto it = all_refs.begin(); it != all_refs.end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) return {};  // the map does not parse: an empty list
    Refobj r;
    // A missing member or one that is not a string reads as empty, so a gap in one record does not
    // cost the whole list, unlike an entry that is not an object.
    auto text = [&v](std::string_view k) {
      auto m = v.find(std::string(k));
      return m != v.end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    r.n = text(ref::kName);
    r.gp = text(ref::kGamesPlayed);
    // The number is not a member of the record but the key it is stored under.
    r.mo = it.key();
    auto ts = v.find(std::string(ref::kTime));
    if (ts != v.end() && ts->is_number()) r.ts = ts->get<int64_t>();
    out.push_back(r);
  }
  // Newest first; entries with equal times keep the order of the map, so the list does not shuffle
  // between openings.
  std::stable_sort(out.begin(), out.end(), [](const Refobj& a, const Refobj& b) { return a.ts > b.ts; });
  return out;
}

std::string ShareRefText(const std::string& code, const std::string& storeLink) {
  return "Now earn real cash by playing Ludo on Kavrel. Download Now! \n\nUse my referral code to get joining bonus "
         "\n\nReferral Code : " +
         code + "\n\n Download Link : " + storeLink;
}

ReferralWidgets BuildReferralWidgets(Node& canvas, Node& menu) {
  ReferralWidgets w;
  w.openButton = &AddButton(menu, "referralButton", "REFER & EARN");
  w.referalCanvas = &AddView(canvas, "referalCanvas");
  w.refCodeLabel = &AddLabel(*w.referalCanvas, "refCodeLabel");
  w.shareButton = &AddButton(*w.referalCanvas, "shareRefCodeButton", "SHARE");
  w.allReferralsButton = &AddButton(*w.referalCanvas, "allReferralsButton", "MY REFERRALS");
  w.closeButton = &AddButton(*w.referalCanvas, "closeRefCanvasButton", "CLOSE");
  w.myReferralsCanvas = &AddView(canvas, "myReferralsCanvas");
  w.allRefVerticalLayout = &w.myReferralsCanvas->AddChild("allRefVerticalLayout");
  w.closeListButton = &AddButton(*w.myReferralsCanvas, "closeMyRefViewButton", "CLOSE");
  // This row is a template that is never shown itself. CellOf finds the parts of each clone by the
  // names given here, so a rename must be made in both places.
  w.refCell = &AddView(*w.myReferralsCanvas, "refCell");
  AddLabel(*w.refCell, "username");
  AddLabel(*w.refCell, "mobilenumber");
  AddLabel(*w.refCell, "gamesplayed");
  AddButton(*w.refCell, "test", "OPEN");
  w.refCell->SetVisible(false);
  w.referalCanvas->SetVisible(false);
  w.myReferralsCanvas->SetVisible(false);
  return w;
}

// Empty when there is no wallet or its phone number is too short; the readers below check for this
// before building a path, as the code is one of its keys.
std::string ReferralScript::Code() const {
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
  return wallet ? RefCodeOf(wallet->userPhone) : "";
}

void ReferralScript::ShowReferalDetailPage() {
  w_.referalCanvas->SetVisible(true);
  std::string code = Code();
  w_.refCodeLabel->text = code;
  auto* database = app().Find<db::Database>();
  if (!database || code.empty()) return;
  // One listener of each per lobby instance, on the first opening of the page.
  auto listen = [this](db::DatabaseReference ref, bool balance) {
    // The wallet is looked up on each value instead of being captured, so the listener holds no
    // pointer to a wallet that may have gone.
    ref.OnValue([life = life(), this, balance](const db::Error& e, const db::DataSnapshot& s) {
      if (!life.alive()) return;
      auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
      if (!wallet) return;
      if (balance)
        wallet->HandleRefBalanceValueChanged(e, s);
      else
        wallet->HandleTotalEarningValueChanged(e, s);
    });
    ++listeners_;
  };
  // The flag is set only once a code exists, so a page opened too early can still start listening
  // next time. After that the path stays the one of the first code.
  if (!balance_listening_) {
    balance_listening_ = true;
    referralBalanceReference = database->Ref(schema::Path({schema::kReferrals, code, ref::kBalance}));
    listen(referralBalanceReference, true);
  }
  if (!earnings_listening_) {
    earnings_listening_ = true;
    totalEarningRef = database->Ref(schema::Path({schema::kReferrals, code, ref::kTotal}));
    listen(totalEarningRef, false);
  }
}

void ReferralScript::HideRefCanvas() { w_.referalCanvas->SetVisible(false); }

void ReferralScript::ShareRefCodeAction() {
  services::ShareSheet::Of(app()).ShareText(ShareRefText(Code(), app().settings().GetString("store_url")),
                                            "com.whatsapp");
}

void ReferralScript::showAllreferrals() {
  w_.myReferralsCanvas->SetVisible(true);
  RefreshMyRefList();
}

void ReferralScript::RefreshMyRefList() {
  std::string code = Code();
  auto& bridge = host::NativePluginManager::Instance(app());
  bridge.ShowLoader();
  auto* database = app().Find<db::Database>();
  if (!database || code.empty()) return;  // no read: the loader stays, as after a failed read
  database->Ref(schema::Path({schema::kReferrals, code, ref::kReferred}))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (!life.alive() || e) return;  // a failed read ends the loading without a message
        life.Post([this, value = s.Value()] {
          // Parsing and sorting come before the member list is replaced, and PrepareRefList draws
          // from that member, so it must be called after the assignment.
          std::vector<Refobj> refs = ParseRefs(value);
          for (const auto& r : refs) Log("referral " + MaskRefNumber(r.mo));
          host::NativePluginManager::Instance(app()).HideLoader();
          allrefs = std::move(refs);
          PrepareRefList();
        });
      });
}

MyRefCellScript ReferralScript::CellOf(Node& node) const {
  MyRefCellScript c;
  c.node = &node;
  // A part that is not found is skipped, which is why PrepareRefList tests each pointer before
  // writing to it.
  if (Node* n = node.Find("username")) c.username = n->Get<Label>();
  if (Node* n = node.Find("mobilenumber")) c.mobilenumber = n->Get<Label>();
  if (Node* n = node.Find("gamesplayed")) c.gamesplayed = n->Get<Label>();
  if (Node* n = node.Find("test")) c.test = n->Get<Button>();
  return c;
}

void ReferralScript::PrepareRefList() {
  for (auto& cell : allrefCells) {
    cell.node->SetVisible(false);
    engine().Destroy(*cell.node);
  }
  // The stored cells point into the rows just destroyed, so they must go before new ones are
  // added.
  allrefCells.clear();
  for (const auto& r : allrefs) {
    // Clones are appended in list order, which puts the newest referral on top. The template is
    // hidden, so each copy is made visible once its texts are filled in.
    Node& node = engine().CloneTree(*w_.refCell, w_.allRefVerticalLayout);
    MyRefCellScript cell = CellOf(node);
    if (cell.username) cell.username->text = r.n;
    if (cell.mobilenumber) cell.mobilenumber->text = MaskRefNumber(r.mo);
    if (cell.gamesplayed) cell.gamesplayed->text = r.gp;
    node.SetVisible(true);
    allrefCells.push_back(cell);
  }
}

void ReferralScript::HideMyRefView() { w_.myReferralsCanvas->SetVisible(false); }

}  // namespace kv::lobby
