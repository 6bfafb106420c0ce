/*
 * Keeps one constant table of layout hints per scene and looks a hint up by scene name and node
 * name. FindAutoHint first picks the scene in kScenes and then scans that scene's entries, so the
 * same node name can carry different hints in different scenes. Nothing here changes at run time,
 * and a scene or node without an entry simply yields nullptr, which leaves the placement code to
 * its generic rules.
 */
#include "platform/render/screen_sheet.h"

#include <cstring>

namespace kv::render {

namespace {

// Carries the length beside the pointer, since the tables differ in size and have no end marker.
struct SceneHints {
  const char* scene;
  const AutoHint* hints;
  size_t count;
};

// The sign-in scene ("Login").
constexpr AutoHint kSignIn[] = {
    {"LoginCanvas", AutoRole::Fill, 0, nullptr, "Kavrel"},
    {"splashView", AutoRole::Fill, 0, nullptr, "Kavrel"},
    {"tncToggle", AutoRole::Row, 90, "I accept the Terms and Conditions", nullptr},
    {"tncLinkButton", AutoRole::Row, 80, nullptr, nullptr},
    {"loginMaskImage", AutoRole::Row, 6, nullptr, nullptr},
    {"refView", AutoRole::Fill, 0, nullptr, "Have a referral code?"},
    {"upgradeView", AutoRole::Fill, 0, nullptr, "A new version is available"},
};

// The lobby ("Main Menu").
constexpr AutoHint kLobby[] = {
    {"ludoDisplayView", AutoRole::Fill, 0, nullptr, "Kavrel Ludo"},
    {"loadingView", AutoRole::Fill, 0, nullptr, "Loading..."},
    {"displayName", AutoRole::Row, 90, nullptr, nullptr},
    {"userIDLabel", AutoRole::Row, 60, "Phone", nullptr},
    {"depositText", AutoRole::Row, 70, "Chips", nullptr},
    {"balanceText", AutoRole::Row, 70, "Winnings", nullptr},
    {"refBalanceLabel", AutoRole::Row, 60, "Referral earnings", nullptr},
    {"totalEarningLabel", AutoRole::Row, 60, "Total earnings", nullptr},
    {"amountDropdown_2p", AutoRole::Row, 100, "2 players: stake", nullptr},
    {"winAmountLabel_2", AutoRole::Row, 60, "2 players: pot", nullptr},
    {"twoPlayerButton", AutoRole::Row, 120, nullptr, nullptr},
    {"amountDropdown_4p", AutoRole::Row, 100, "4 players: stake", nullptr},
    {"winAmountLabel_4", AutoRole::Row, 60, "4 players: pot", nullptr},
    {"fourPlayerButton", AutoRole::Row, 120, nullptr, nullptr},
    {"waitCanvas", AutoRole::Fill, 0, nullptr, "Public match"},
    {"winAmountLabel", AutoRole::Row, 70, "Pot", nullptr},
    {"timerOverlay", AutoRole::Row, 30, nullptr, nullptr},
    {"roomCodeLabel", AutoRole::Row, 60, "Room code", nullptr},
    {"retryView", AutoRole::Fill, 0, nullptr, "No other player came"},
    {"gameLeftInfoView", AutoRole::Fill, 0, nullptr, "The match was closed"},
    {"upgradeView", AutoRole::Fill, 0, nullptr, "A new version is available"},
};

// A new table takes effect only once it is listed here. The counts come from sizeof, so adding an
// entry to an existing table needs no other change.
constexpr SceneHints kScenes[] = {
    {"Login", kSignIn, sizeof kSignIn / sizeof *kSignIn},
    {"Main Menu", kLobby, sizeof kLobby / sizeof *kLobby},
};

}  // namespace

// The match is exact and case-sensitive, and the first entry of a name wins. The result points
// into a constant table, so a Placed may keep it for as long as the program runs.
const AutoHint* FindAutoHint(const std::string& scene, const std::string& node) {
  for (const SceneHints& s : kScenes) {
    if (scene != s.scene) continue;
    for (size_t i = 0; i < s.count; ++i)
      if (node == s.hints[i].node) return &s.hints[i];
  }
  return nullptr;
}

}  // namespace kv::render
