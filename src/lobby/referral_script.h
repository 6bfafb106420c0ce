#pragma once
// ReferralScript: the lobby's referral pages, beside MainMenuScript on "Main Menu". The
// referral page shows the user's own code (the number without "+91"), shares it, and
// attaches the wallet's referral-balance and total-earnings listeners to ref_tbl/<code>
// once per lobby instance (the lobby's frame loop keeps refBalanceLabel and
// totalEarningLabel in step with the wallet). The list page reads
// ref_tbl/<code>/all_refs once each time it opens and shows one cell per referred user,
// newest first, with the number masked. The server functions write ref_tbl; this screen
// only reads it.
//
// Threading: the list read's completion posts its value to the main thread through
// life(); cells are built there.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::lobby {

// One referred user (Refobj).
struct Refobj {
  std::string n, gp, mo;
  int64_t ts = 0;
};

// The code of a number: the number without its first three characters ("" when shorter).
std::string RefCodeOf(const std::string& userPhone);
// Every occurrence of the characters at positions 6 to 9 replaced by "****" (a number
// shorter than ten characters is shown as it is).
std::string MaskRefNumber(const std::string& mo);
// all_refs as entries, mo := each key, newest first; an unusable value gives none.
std::vector<Refobj> ParseRefs(const nlohmann::json& all_refs);
std::string ShareRefText(const std::string& code, const std::string& storeLink);

// A list cell (MyRefCellScript): labels and the button of one row.
struct MyRefCellScript {
  Node* node = nullptr;
  Label* username = nullptr;
  Label* mobilenumber = nullptr;
  Label* gamesplayed = nullptr;
  Button* test = nullptr;
};

struct ReferralWidgets {
  Button* openButton = nullptr;       // menu row: opens the referral page
  Node* referalCanvas = nullptr;
  Label* refCodeLabel = nullptr;
  Button* shareButton = nullptr;
  Button* allReferralsButton = nullptr;
  Button* closeButton = nullptr;
  Node* myReferralsCanvas = nullptr;
  Node* allRefVerticalLayout = nullptr;
  Button* closeListButton = nullptr;
  Node* refCell = nullptr;            // the cell template, never shown itself
};

ReferralWidgets BuildReferralWidgets(Node& canvas, Node& menu);

class ReferralScript : public Controller {
 public:
  explicit ReferralScript(ReferralWidgets w) : w_(w) {}

  void ShowReferalDetailPage();
  void HideRefCanvas();
  void ShareRefCodeAction();
  void showAllreferrals();
  void RefreshMyRefList();
  void PrepareRefList();
  void HideMyRefView();

  std::vector<Refobj> allrefs;
  std::vector<MyRefCellScript> allrefCells;
  const ReferralWidgets& widgets() const { return w_; }
  int listenersAttached() const { return listeners_; }

 private:
  std::string Code() const;
  MyRefCellScript CellOf(Node& node) const;

  ReferralWidgets w_;
  db::DatabaseReference referralBalanceReference, totalEarningRef;
  bool balance_listening_ = false, earnings_listening_ = false;
  int listeners_ = 0;
};

}  // namespace kv::lobby
