/*
 * Builds the match screen's extra views out of plain panels, labels and buttons and hands back
 * pointers to them in one struct. Nothing here attaches a click handler; the buttons are returned
 * so that the caller can. Children are placed relative to the centre of their panel, and the
 * panels relative to the root's bottom-left origin. The large views share the screen centre at z
 * 0, so the order in which they are added decides which lies above, with the start overlay as the
 * last panel.
 */
#include "match/flow/match_flow_views.h"

#include "match/flow/score.h"
#include "match/flow/sound_manager_script.h"
#include "match/scene_helpers.h"

namespace kv::match::flow {

namespace {

// Half of 1080 x 1920. A full-screen panel placed here has child offsets running from -540 to 540
// across and from -960 to 960 upwards.
const Vec3 kScreenCentre{540, 960, 0};

// The labels of these views are white.
Label& WhiteLabel(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& text, int font_size = 32) {
  return AddLabel(parent, name, local, size, text, font_size, Color::White());
}

// The Button component sits on the coloured panel itself, so moving or hiding its node takes the
// caption along as a child.
Button& MakeButton(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& caption,
                   Color color = {0.2f, 0.55f, 0.95f, 1}) {
  Node& n = AddPanel(parent, name, local, size, color);
  auto& b = n.Add<Button>();
  WhiteLabel(n, "Text", {0, 0, 0}, size, caption, 30);
  return b;
}

}  // namespace

MatchFlowViews BuildMatchFlowViews(Engine& engine, Node& root, const LudoScene& scene) {
  MatchFlowViews v;
  const Color dim{0, 0, 0, 0.6f};
  const Color card{0.17f, 0.15f, 0.3f, 1};

  // ---- control panel: the bar above the board
  Node& control = AddPanel(root, "controlPanel", {540, 1760, 0}, {1080, 110}, {0.1f, 0.08f, 0.18f, 0.9f});
  // Centred at y 1760 and 110 high, the bar spans 1705 to 1815; the connection strips at 1660, 70
  // high, end at 1695 and so stay 10 pixels below it.
  v.controlPanel = &control;
  v.leaveButton = &MakeButton(control, "leaveButton", {-430, 0, 0}, {180, 80}, "Leave", {0.85f, 0.25f, 0.2f, 1});
  v.reportButton = &MakeButton(control, "reportButton", {430, 0, 0}, {180, 80}, "Report");
  v.scoreInfoButton = &MakeButton(control, "scoreInfoButton", {220, 0, 0}, {80, 80}, "?");

  // ---- chat panel and its two markers (shown place on screen, hidden place below it)
  Node& shown = root.AddChild("chatBoxVisiblePos");
  shown.SetLocalPosition({540, 700, 0});
  Node& hidden = root.AddChild("chatBoxHiddenPos");
  hidden.SetLocalPosition({540, -700, 0});
  // Takes its place from the hidden marker because toggleChatHistory compares positions for
  // equality to tell closed from open. At y -700 and 1200 high, the panel's top edge is at -100,
  // below the screen; at 700 it spans 100 to 1300.
  Node& chat = AddPanel(root, "chatPanel", hidden.local_position(), {1000, 1200}, card);
  v.chatPanel = &chat;
  v.chatBoxVisiblePos = &shown;
  v.chatBoxHiddenPos = &hidden;

  // ---- connection views
  Node& reach = AddPanel(root, "reachabilityView", {540, 1660, 0}, {1080, 70}, {0.8f, 0.2f, 0.15f, 1});
  WhiteLabel(reach, "Text", {0, 0, 0}, {1080, 70}, "No internet connection", 28);
  reach.SetVisible(false);
  v.reachabilityView = &reach;
  Node& online = AddPanel(root, "backOnlineView", {540, 1660, 0}, {1080, 70}, {0.2f, 0.65f, 0.3f, 1});
  WhiteLabel(online, "Text", {0, 0, 0}, {1080, 70}, "Back online", 28);
  online.SetVisible(false);
  v.backOnlineView = &online;

  // ---- score-rules view
  Node& info = AddPanel(root, "scoreInfoView", kScreenCentre, {900, 700}, card);
  WhiteLabel(info, "Title", {0, 280, 0}, {800, 60}, "Score rules", 40);
  WhiteLabel(info, "winScoreCaption", {-180, 160, 0}, {440, 60}, "Win");
  Label& winScore = WhiteLabel(info, "winScore", {260, 160, 0}, {200, 60}, "");
  WhiteLabel(info, "selfCapCaption", {-180, 60, 0}, {440, 60}, "Own token captured");
  Label& selfCap = WhiteLabel(info, "selfCap", {260, 60, 0}, {200, 60}, "");
  WhiteLabel(info, "opponentCapCaption", {-180, -40, 0}, {440, 60}, "Opponent token captured");
  Label& opponentCap = WhiteLabel(info, "opponentCap", {260, -40, 0}, {200, 60}, "");
  WhiteLabel(info, "leavePenaltyCaption", {-180, -140, 0}, {440, 60}, "Leaving a match");
  Label& leavePenalty = WhiteLabel(info, "leavePenalty", {260, -140, 0}, {200, 60}, "");
  Button& close = MakeButton(info, "closeButton", {0, -270, 0}, {260, 80}, "Close");
  info.SetVisible(false);
  v.scoreInfoView = &info;
  // The four value labels were created empty and are handed over here. They share one type, so a
  // swapped argument would still compile: keep the order win, own capture, opponent capture, leave
  // penalty.
  v.scoreInfo = &engine.AddController<ScoreInfoScript>(info, &winScore, &selfCap, &opponentCap, &leavePenalty, &close);

  // ---- leave confirmation and report view
  Node& confirm = AddPanel(root, "confirmScreen", kScreenCentre, {1080, 1920}, dim);
  // The card is a sibling of the text and buttons, not their parent, so it has to be added before
  // them to lie behind them.
  AddPanel(confirm, "Card", {0, 0, 0}, {860, 480}, card);
  WhiteLabel(confirm, "Text", {0, 110, 0}, {800, 120}, "Leave the match? Your stake stays in the pot.", 34);
  v.confirmYesButton = &MakeButton(confirm, "yesButton", {-200, -120, 0}, {300, 100}, "Leave", {0.85f, 0.25f, 0.2f, 1});
  v.confirmNoButton = &MakeButton(confirm, "noButton", {200, -120, 0}, {300, 100}, "Stay");
  confirm.SetVisible(false);
  v.confirmScreen = &confirm;

  Node& report = AddPanel(root, "reportScreen", kScreenCentre, {1080, 1920}, dim);
  AddPanel(report, "Card", {0, 0, 0}, {860, 480}, card);
  WhiteLabel(report, "Text", {0, 110, 0}, {800, 120}, "Report a player for abuse or cheating?", 34);
  v.reportConfirmButton = &MakeButton(report, "reportConfirmButton", {-200, -120, 0}, {300, 100}, "Report");
  v.reportCancelButton = &MakeButton(report, "reportCancelButton", {200, -120, 0}, {300, 100}, "Cancel");
  report.SetVisible(false);
  v.reportScreen = &report;

  // ---- completion screen with the win view; the rating pop-up above it
  Node& done = AddPanel(root, "gameCompletedScreen", kScreenCentre, {1080, 1920}, {0.08f, 0.06f, 0.14f, 0.94f});
  WhiteLabel(done, "Title", {0, 700, 0}, {900, 90}, "Match over", 52);
  Node& win = AddPanel(done, "winView", {0, 250, 0}, {900, 600}, {0.95f, 0.75f, 0.15f, 1}, "Texture/winner");
  WhiteLabel(win, "Title", {0, 220, 0}, {800, 80}, "You won!", 48);
  v.winningAmountLabel = &WhiteLabel(win, "winningAmountLabel", {0, 60, 0}, {800, 90}, "", 56);
  v.processingFeeLabel = &WhiteLabel(win, "processingFeeLabel", {0, -100, 0}, {840, 120}, "", 28);
  // Has its own visibility inside the completion screen, because that screen is also shown to
  // players who did not win.
  win.SetVisible(false);
  v.winView = &win;
  v.yesGameCompletedButton = &MakeButton(done, "yesGameCompletedButton", {-220, -300, 0}, {360, 110}, "Lobby");
  v.noGameCompletedButton = &MakeButton(done, "noGameCompletedButton", {220, -300, 0}, {360, 110}, "Play again");
  v.shareButton = &MakeButton(done, "shareButton", {-220, -460, 0}, {360, 110}, "Share");
  v.rateButton = &MakeButton(done, "rateButton", {220, -460, 0}, {360, 110}, "Rate us");
  v.completedReportButton = &MakeButton(done, "completedReportButton", {0, -610, 0}, {360, 100}, "Report");
  v.diceCheckLabel = &WhiteLabel(done, "diceCheckLabel", {0, -760, 0}, {1000, 110}, "", 26);
  done.SetVisible(false);
  v.gameCompletedScreen = &done;

  // A child of the root, not of the completion screen, so hiding one leaves the other as it is.
  Node& rate = AddPanel(root, "ratePopup", kScreenCentre, {860, 480}, card);
  WhiteLabel(rate, "Text", {0, 110, 0}, {800, 120}, "Enjoying Kavrel? Rate us on the store.", 34);
  v.rateNowButton = &MakeButton(rate, "rateNowButton", {-200, -120, 0}, {300, 100}, "Rate now");
  v.rateLaterButton = &MakeButton(rate, "rateLaterButton", {200, -120, 0}, {300, 100}, "Later");
  rate.SetVisible(false);
  v.ratePopup = &rate;

  // ---- start overlay, over everything
  Node& overlay = AddPanel(root, "gameStartOverlay", kScreenCentre, {1080, 1920}, {0.05f, 0.04f, 0.1f, 0.85f});
  v.gameStartLabel = &WhiteLabel(overlay, "Text", {0, 0, 0}, {900, 120}, "Waiting for the other players...", 40);
  overlay.SetVisible(false);
  v.gameStartOverlay = &overlay;

  // ---- the sound object
  Node* soundObject = scene.soundManager ? scene.soundManager : &root.AddChild("SoundManager");
  // A scene without a sound node gets a new one above, so v.sounds is set in either case.
  v.sounds = &engine.AddController<SoundManagerScript>(*soundObject);
  return v;
}

}  // namespace kv::match::flow
