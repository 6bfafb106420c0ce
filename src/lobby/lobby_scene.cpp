#include "lobby/main_menu_script.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

namespace {

Button& MakeButton(Node& parent, const std::string& name, const std::string& label, const std::string& tag = "") {
  Node& n = parent.AddChild(name);
  if (!tag.empty()) n.SetTag(tag);
  n.Add<ImageView>();
  auto& b = n.Add<Button>();
  n.AddChild("Text").Add<Label>().text = label;
  return b;
}

Label& MakeText(Node& parent, const std::string& name, const std::string& text = "") {
  auto& t = parent.AddChild(name).Add<Label>();
  t.text = text;
  return t;
}

Node& MakeView(Node& parent, const std::string& name) {
  Node& n = parent.AddChild(name);
  n.Add<ImageView>();
  n.SetVisible(false);
  return n;
}

}  // namespace

LobbyWidgets BuildLobbyScene(Engine& engine, Node& root) {
  (void)engine;
  LobbyWidgets w;
  Node& canvas = root.AddChild("MainCanvas");
  w.ludoDisplayView = &canvas.AddChild("ludoDisplayView");
  w.menuScrollView = &canvas.AddChild("menuScrollView");
  Node& menu = *w.menuScrollView;
  w.displayName = &MakeText(menu, "displayName");
  w.userIDLabel = &MakeText(menu, "userIDLabel");
  w.balanceText = &MakeText(menu, "balanceText");
  w.depositText = &MakeText(menu, "depositText");
  w.refBalanceLabel = &MakeText(menu, "refBalanceLabel");
  w.totalEarningLabel = &MakeText(menu, "totalEarningLabel");
  w.amountDropdown_2p = &menu.AddChild("amountDropdown_2p").Add<Dropdown>();
  w.amountDropdown_4p = &menu.AddChild("amountDropdown_4p").Add<Dropdown>();
  w.winAmountLabel_2 = &MakeText(menu, "winAmountLabel_2");
  w.winAmountLabel_4 = &MakeText(menu, "winAmountLabel_4");
  w.twoPlayerButton = &MakeButton(menu, "twoPlayerButton", "2 PLAYERS", "two_pl");
  w.fourPlayerButton = &MakeButton(menu, "fourPlayerButton", "4 PLAYERS", "four_pl");
  w.csButtonContainer = &menu.AddChild("csButtonContainer");
  w.loadingView = &canvas.AddChild("loadingView");

  w.upgradeView = &MakeView(canvas, "upgradeView");
  w.upgradeButton = &MakeButton(*w.upgradeView, "upgradeButton", "UPDATE");
  w.upgradeLaterButton = &MakeButton(*w.upgradeView, "upgradeLaterButton", "LATER");

  w.rulesView = &MakeView(canvas, "rulesView");
  w.transactionView = &MakeView(canvas, "transactionView");
  w.addmoneyView = &MakeView(canvas, "addmoneyView");
  w.bankDetailsView = &MakeView(canvas, "bankDetailsView");
  w.withdrawMoneyView = &MakeView(canvas, "withdrawMoneyView");
  w.tutorialCanvas = &MakeView(canvas, "tutorialCanvas");
  w.profileCanvas = &MakeView(canvas, "profileCanvas");
  w.gameLeftInfoView = &MakeView(canvas, "gameLeftInfoView");
  w.p2pChatListView = &MakeView(canvas, "p2pChatListView");
  w.confirmationView = &MakeView(canvas, "confirmationView");
  w.csCanvas = &MakeView(canvas, "csCanvas");

  w.waitCanvas = &MakeView(canvas, "waitCanvas");
  Node& wait = *w.waitCanvas;
  w.waitStatusText = &MakeText(wait, "statusText");
  w.waitWarningText = &MakeText(wait, "warningText");
  w.winAmountLabel = &MakeText(wait, "winAmountLabel");
  w.timerOverlay = &wait.AddChild("timerOverlay").Add<ImageView>();
  w.startButton = &MakeButton(wait, "startButton", "START");
  w.shareButton = &MakeButton(wait, "shareButton", "SHARE");
  w.exitButton = &MakeButton(wait, "exitButton", "EXIT");
  w.roomCodeLabel = &MakeText(wait, "roomCodeLabel");
  for (int i = 0; i < 4; ++i) {
    const std::string colour(ludo::ColourLower(ludo::ColourAt(i)));
    Node& seat = wait.AddChild(colour + "Seat");
    w.seatImages[i] = &seat;
    w.seatPhotos[i] = &seat.Add<TextureView>();
    w.seatNames[i] = &MakeText(wait, colour + "SeatName");
    seat.SetVisible(false);
  }
  w.retryView = &MakeView(canvas, "retryView");
  w.retryButton = &MakeButton(*w.retryView, "retryButton", "RETRY");
  w.inviteFriendsButton = &MakeButton(*w.retryView, "inviteFriendsButton", "INVITE FRIENDS");
  w.buttonSound = &root.AddChild("buttonAudioSource").Add<SoundSource>();
  return w;
}

void RegisterLobbyScene(Engine& engine) {
  engine.RegisterScene(kMainMenuScene, [](Engine& e, Node& root) {
    LobbyWidgets w = BuildLobbyScene(e, root);
    wallet::KvUserBalanceUtility::AddTo(e, &root);
    MainMenuScript& m = e.AddController<MainMenuScript>(root.AddChild("MainMenuScript"), w);
    w.twoPlayerButton->on_click.AddListener([&m, b = w.twoPlayerButton] { m.selectPlayerCount(*b); });
    w.fourPlayerButton->on_click.AddListener([&m, b = w.fourPlayerButton] { m.selectPlayerCount(*b); });
    w.retryButton->on_click.AddListener([&m] { m.RetryAction(); });
    w.inviteFriendsButton->on_click.AddListener([&m] { m.InviteFriendsAction(); });
    w.upgradeButton->on_click.AddListener([&m] { m.updateApp(); });
    w.upgradeLaterButton->on_click.AddListener([&m] { m.updateLater(); });
    w.exitButton->on_click.AddListener([&m, wait = w.waitCanvas] {
      if (!m.searchActive()) wait->SetVisible(false);
    });
  });
}

}  // namespace kv::lobby
