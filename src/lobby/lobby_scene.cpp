/*
 * Builds the node tree of the lobby and wires its buttons to the controllers that act on them.
 * BuildLobbyScene creates the nodes and hands back bare pointers; the function registered under
 * kMainMenuScene runs it, then adds the wallet object and the controllers one after another.
 * MainMenuScript comes before the private-room, chat and extras code because these take a
 * reference to it. Click handlers hold references to controllers and copies of widget pointers, so
 * both have to live as long as the buttons can be clicked.
 */
#include "lobby/main_menu_script.h"
#include "chat/chat_view_script.h"
#include "lobby/private_room_script.h"
#include "lobby/lobby_extras_script.h"
#include "lobby/referral_script.h"
#include "lobby/spin_script.h"
#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "wallet/add_money_view.h"
#include "wallet/kv_user_balance_utility.h"
#include "wallet/transaction_history_view.h"
#include "wallet/withdraw_view.h"

namespace kv::lobby {

// Creates nodes and records where they are; no listener is attached here. The pointers in the
// result refer into the tree under root, so they are good only while that tree exists, and copying
// the struct copies the pointers, not the widgets.
LobbyWidgets BuildLobbyScene(Engine& engine, Node& root) {
  (void)engine;
  LobbyWidgets w;
  Node& canvas = root.AddChild("MainCanvas");
  w.ludoDisplayView = &canvas.AddChild("ludoDisplayView");
  w.menuScrollView = &canvas.AddChild("menuScrollView");
  Node& menu = *w.menuScrollView;
  w.displayName = &AddLabel(menu, "displayName");
  w.userIDLabel = &AddLabel(menu, "userIDLabel");
  w.balanceText = &AddLabel(menu, "balanceText");
  w.depositText = &AddLabel(menu, "depositText");
  w.refBalanceLabel = &AddLabel(menu, "refBalanceLabel");
  w.totalEarningLabel = &AddLabel(menu, "totalEarningLabel");
  w.amountDropdown_2p = &AddDropdown(menu, "amountDropdown_2p");
  w.amountDropdown_4p = &AddDropdown(menu, "amountDropdown_4p");
  w.winAmountLabel_2 = &AddLabel(menu, "winAmountLabel_2");
  w.winAmountLabel_4 = &AddLabel(menu, "winAmountLabel_4");
  w.twoPlayerButton = &AddButton(menu, "twoPlayerButton", "2 PLAYERS");
  // The click handlers hand selectPlayerCount the button itself, and this tag goes along with it;
  // the header lists the same two tag strings for these buttons.
  w.twoPlayerButton->node().SetTag("two_pl");
  w.fourPlayerButton = &AddButton(menu, "fourPlayerButton", "4 PLAYERS");
  w.fourPlayerButton->node().SetTag("four_pl");
  w.csButtonContainer = &menu.AddChild("csButtonContainer");
  w.loadingView = &canvas.AddChild("loadingView");

  w.upgradeView = &AddView(canvas, "upgradeView");
  w.upgradeButton = &AddButton(*w.upgradeView, "upgradeButton", "UPDATE");
  w.upgradeLaterButton = &AddButton(*w.upgradeView, "upgradeLaterButton", "LATER");

  w.rulesView = &AddView(canvas, "rulesView");
  w.transactionView = &AddView(canvas, "transactionView");
  w.addmoneyView = &AddView(canvas, "addmoneyView");
  w.bankDetailsView = &AddView(canvas, "bankDetailsView");
  w.withdrawMoneyView = &AddView(canvas, "withdrawMoneyView");
  w.tutorialCanvas = &AddView(canvas, "tutorialCanvas");
  w.profileCanvas = &AddView(canvas, "profileCanvas");
  w.gameLeftInfoView = &AddView(canvas, "gameLeftInfoView");
  w.p2pChatListView = &AddView(canvas, "p2pChatListView");
  w.confirmationView = &AddView(canvas, "confirmationView");
  w.csCanvas = &AddView(canvas, "csCanvas");

  w.waitCanvas = &AddView(canvas, "waitCanvas");
  Node& wait = *w.waitCanvas;
  w.waitStatusText = &AddLabel(wait, "statusText");
  w.waitWarningText = &AddLabel(wait, "warningText");
  w.winAmountLabel = &AddLabel(wait, "winAmountLabel");
  w.timerOverlay = AddPanel(wait, "timerOverlay").Get<ImageView>();
  w.startButton = &AddButton(wait, "startButton", "START");
  w.shareButton = &AddButton(wait, "shareButton", "SHARE");
  w.exitButton = &AddButton(wait, "exitButton", "EXIT");
  w.roomCodeLabel = &AddLabel(wait, "roomCodeLabel");
  // One index serves the three seat arrays: entry i of seatImages, seatPhotos and seatNames
  // belongs to the colour ColourAt(i). The photo sits on the seat node, while the name label is a
  // sibling under the wait screen, so hiding the seat node does not set the label's own
  // visibility.
  for (int i = 0; i < 4; ++i) {
    const std::string colour(ludo::ColourLower(ludo::ColourAt(i)));
    Node& seat = wait.AddChild(colour + "Seat");
    w.seatImages[i] = &seat;
    w.seatPhotos[i] = &seat.Add<TextureView>();
    w.seatNames[i] = &AddLabel(wait, colour + "SeatName");
    seat.SetVisible(false);
  }
  w.retryView = &AddView(canvas, "retryView");
  w.retryButton = &AddButton(*w.retryView, "retryButton", "RETRY");
  w.inviteFriendsButton = &AddButton(*w.retryView, "inviteFriendsButton", "INVITE FRIENDS");
  w.buttonSound = &root.AddChild("buttonAudioSource").Add<SoundSource>();
  return w;
}

void RegisterLobbyScene(Engine& engine) {
  engine.RegisterScene(kMainMenuScene, [](Engine& e, Node& root) {
    LobbyWidgets w = BuildLobbyScene(e, root);
    // The wallet object has to be in place before MainMenuScript is added: its StartSequence
    // asserts that one exists and binds it to the user.
    wallet::KvUserBalanceUtility::AddTo(e, &root);
    MainMenuScript& m = e.AddController<MainMenuScript>(root.AddChild("MainMenuScript"), w);
    // w is a local of this function, so listeners copy the widget pointer they need instead of
    // capturing w by reference.
    w.twoPlayerButton->on_click.AddListener([&m, b = w.twoPlayerButton] { m.selectPlayerCount(*b); });
    w.fourPlayerButton->on_click.AddListener([&m, b = w.fourPlayerButton] { m.selectPlayerCount(*b); });
    w.retryButton->on_click.AddListener([&m] { m.RetryAction(); });
    w.inviteFriendsButton->on_click.AddListener([&m] { m.InviteFriendsAction(); });
    w.upgradeButton->on_click.AddListener([&m] { m.updateApp(); });
    w.upgradeLaterButton->on_click.AddListener([&m] { m.updateLater(); });
    // The exit button has two listeners. This one hides the wait screen unless a public search is
    // running; the one added further down acts only while the private-room controller watches a
    // room.
    w.exitButton->on_click.AddListener([&m, wait = w.waitCanvas] {
      if (!m.searchActive()) wait->SetVisible(false);
    });
    PrivateRoomWidgets pw = BuildPrivateRoomWidgets(*root.Find("MainCanvas"), *w.menuScrollView, *w.confirmationView);
    PrivateRoomScript& pr = e.AddController<PrivateRoomScript>(root.AddChild("PrivateRoomScript"), m, pw);
    pw.searchButton->on_click.AddListener([&pr] { pr.SearchTableInfo(); });
    chat::ChatLobbyHooks hooks;
    // Admits one join at a time through a flag kept per App: the first call finds it clear, sets
    // it and gets true, and later calls get false until other code clears it.
    hooks.beginJoin = [&e] {
      auto& s = e.app().State<LobbyShared>();
      if (s.joinInProgressS) return false;
      s.joinInProgressS = true;
      return true;
    };
    // Read at each call rather than copied now, because ReadConfig may replace the default of 30
    // after this scene is built.
    hooks.reqExpTime = [&e] { return e.app().State<LobbyShared>().reqExpTime; };
    hooks.openPeerChat = [&m](const chat::P2PChatInfoObj& entry) { m.ShowP2PChat(entry); };
    auto& chat_view = e.AddController<chat::ChatViewScript>(root.AddChild("ChatViewScript"),
                                                            chat::BuildChatWidgets(*root.Find("MainCanvas")), hooks);
    pr.SetChatView(&chat_view);
    // One handler body serves all the chat-room buttons; the tag of the copied button pointer
    // picks the room.
    for (Button* b : pw.chatRoomButtons)
      b->on_click.AddListener([&pr, b] { pr.ShowChatRoom(b->node().tag()); });
    pw.joinButton->on_click.AddListener([&pr] { pr.JoinTable(); });
    pw.closeButton->on_click.AddListener([&pr] { pr.HideTableInfoView(); });
    pw.flappyJoinButton->on_click.AddListener([&pr] { pr.JoinTable(); });
    pw.flappyCloseButton->on_click.AddListener([&pr] { pr.HideTableInfoView(); });
    pw.practiceFlappyButton->on_click.AddListener([&pr] { pr.OpenFreeGroup(); });
    pw.cancelButton->on_click.AddListener([&pr] { pr.CancelBackAction(); });
    pw.leaveButton->on_click.AddListener([&pr] { pr.DeleteTableAction(); });
    w.startButton->on_click.AddListener([&pr] {
      if (!pr.watchedRoomPath().empty()) pr.startHostGame();
    });
    w.exitButton->on_click.AddListener([&pr] {
      if (!pr.watchedRoomPath().empty()) pr.HandleExitRoom();
    });
    w.shareButton->on_click.AddListener([&pr] { pr.shareCode(); });
    // From here on OnDynamicLink passes links to the private rooms; with no handler set it merely
    // logs them.
    m.dynamicLinkHandler = [&pr](const std::string& url) { pr.OnDynamicLink(url); };
    pw.joinInviteButton->on_click.AddListener([&pr] { pr.joinInvite(); });
    pw.declineInviteButton->on_click.AddListener([&pr] { pr.declineInvite(); });
    ReferralWidgets rw = BuildReferralWidgets(*root.Find("MainCanvas"), *w.menuScrollView);
    ReferralScript& rs = e.AddController<ReferralScript>(root.AddChild("ReferralScript"), rw);
    rw.openButton->on_click.AddListener([&rs] { rs.ShowReferalDetailPage(); });
    rw.closeButton->on_click.AddListener([&rs] { rs.HideRefCanvas(); });
    rw.shareButton->on_click.AddListener([&rs] { rs.ShareRefCodeAction(); });
    rw.allReferralsButton->on_click.AddListener([&rs] { rs.showAllreferrals(); });
    rw.closeListButton->on_click.AddListener([&rs] { rs.HideMyRefView(); });
    LobbyExtrasWidgets xw = BuildLobbyExtrasWidgets(*w.menuScrollView, *w.profileCanvas);
    LobbyExtrasScript& xs = e.AddController<LobbyExtrasScript>(root.AddChild("LobbyExtrasScript"), m, xw);
    xw.contactUsButton->on_click.AddListener([&xs] { xs.ContactUsAction(); });
    xw.registerForTelegramButton->on_click.AddListener([&xs] { xs.RegisterForTelegram(); });
    xw.tutorialVideoButton->on_click.AddListener([&xs] { xs.ShowTutorialVideo(); });
    xw.ludoGroupButton->on_click.AddListener([&xs] { xs.OpenLudoGroup(); });
    xw.flappyGroupButton->on_click.AddListener([&xs] { xs.OpenFlappyGroup(); });
    xw.ludoInstructionsButton->on_click.AddListener([&xs] { xs.OpenLudoInstructions(); });
    xw.installTelegramButton->on_click.AddListener([&xs] { xs.InstallTelegram(); });
    xw.spinWheelButton->on_click.AddListener([&e] { e.SwitchScene(kSpinScene); });
    // The field is read at the moment of the click, so the text saved is what the user has typed
    // by then.
    xw.saveNameButton->on_click.AddListener([&xs, field = xw.nameEditField] { xs.EditUserName(field->text()); });
    AddLobbyChats(e, root, w, m, xs, rw);
    // The wallet's views on their panels.
    wallet::AddMoneyView::AddTo(e, *w.addmoneyView);
    wallet::WithdrawalDetailsViewScript::AddTo(e, *w.bankDetailsView);
    // Until this call both pointers in MainMenuScript are null, and its withdraw and transaction
    // actions open the bare panel without touching a view object.
    m.SetWalletViews(&wallet::WithdrawView::AddTo(e, *w.withdrawMoneyView),
                     &wallet::TransactionHistoryView::AddTo(e, *w.transactionView));
  });
}

}  // namespace kv::lobby
