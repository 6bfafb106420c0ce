/*
 * Carries a match from the waiting overlay to the return to the lobby: presence of the seats,
 * departures, time in the background, the result screen, scores and the dice check. Button
 * handlers, database listeners and the frame loop drive it, and routines spread the waiting steps
 * over several frames. Completions that run on a worker go through the life token back to the main
 * thread before they touch the script. The flags leaving, returning_, hasWon and completed_ are
 * shared by nearly all paths: they keep a departure, a return or a win from being handled twice,
 * so set them before starting the work they guard.
 */
#include "match/flow/match_flow_script.h"
#include "match/flow/match_memes_script.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/app.h"
#include "platform/engine/capture.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "platform/text.h"
#include "match/flow/dice_check.h"
#include "match/match_return.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::match::flow {

using wallet::KvUserBalanceUtility;

namespace {

std::string ColourStr(Colour c) { return std::string(ludo::ColourText(c)); }

// Ignored event: a database error, no value, or an empty object or list (raw JSON of two
// characters or fewer).
bool EmptyEvent(const db::Error& err, const db::DataSnapshot& snap) {
  // "{}" and "[]" have two characters and are dropped, but so is a bare number such as 1.
  // HandleExitGame waits for exactly that number and therefore must not use this test.
  return static_cast<bool>(err) || !snap.Exists() || snap.GetRawJsonValue().size() <= 2;
}

// A null node is skipped, so callers can pass views that a scene does not have.
void SetVisible(Node* n, bool on) {
  if (n) n->SetVisible(on);
}

}  // namespace

// ---------------------------------------------------------------------------- lifecycle

MatchFlowScript::MatchFlowScript(LudoScene scene, MatchFlowViews views)
    : GameScript(std::move(scene)), views_(views) {}

// Each button is optional, as wire skips a null one. The cancel button of the report screen shares
// noMethod with the leave dialog, which is why noMethod closes both screens.
void MatchFlowScript::OnCreated() {
  auto wire = [this](Button* b, void (MatchFlowScript::*fn)()) {
    if (b) b->on_click.AddListener([this, fn] { (this->*fn)(); });
  };
  wire(views_.leaveButton, &MatchFlowScript::ExitMethod);
  wire(views_.confirmYesButton, &MatchFlowScript::yesMethod);
  wire(views_.confirmNoButton, &MatchFlowScript::noMethod);
  wire(views_.reportButton, &MatchFlowScript::reportUser);
  wire(views_.completedReportButton, &MatchFlowScript::reportUser);
  wire(views_.reportConfirmButton, &MatchFlowScript::ReportAction);
  wire(views_.reportCancelButton, &MatchFlowScript::noMethod);
  wire(views_.yesGameCompletedButton, &MatchFlowScript::yesGameCompleted);
  wire(views_.noGameCompletedButton, &MatchFlowScript::noGameCompleted);
  wire(views_.shareButton, &MatchFlowScript::shareWin);
  wire(views_.rateNowButton, &MatchFlowScript::RateNowAction);
  wire(views_.rateLaterButton, &MatchFlowScript::RateLaterAction);
  wire(views_.scoreInfoButton, &MatchFlowScript::ShowScoreInfo);
  if (views_.rateButton)
    views_.rateButton->on_click.AddListener([this] { SetVisible(views_.ratePopup, true); });
  GameScript::OnCreated();
}

// StopListening accepts a reference that was never set, so this also works when the match ends
// before the join listener has started or after yesMethod has dropped the leave and exit
// listeners.
void MatchFlowScript::OnEnded() {
  StopListening(joinRef, join_handle_);
  StopListening(leaveRef, leave_handle_);
  StopListening(exitRef, exit_handle_);
  StopListening(diceCommitmentRef, dice_commitment_handle_);
  StopListening(diceSeedRef, dice_seed_handle_);
  GameScript::OnEnded();
}

void MatchFlowScript::OnFrame() {
  // Once the completion screen is up the turn clock stays stopped: no lapse, no lapse report.
  if (completed_) shouldAnimateTimerImage = false;
  GameScript::OnFrame();
  // Cleared a second time because code run within the base frame may have switched the clock on
  // again.
  if (completed_) shouldAnimateTimerImage = false;
  // HandleDiceSeed only stores the seed; the check runs here, on the first frame that finds one.
  if (!diceChecked && !dice_seed_.empty()) CheckDice();
}

// The life token is asked before the script pointer is used, so an event that arrives after the
// script has ended is dropped.
db::ListenerHandle MatchFlowScript::StartListening(const db::DatabaseReference& ref, Handler handler) {
  return ref.OnValue([this, life = life(), handler](const db::Error& err, const db::DataSnapshot& snap) {
    if (life.alive()) (this->*handler)(err, snap);
  });
}

// The handle is set to 0 even when there was nothing to remove. Zero means "not listening", and
// the join completion in ShowGameStartOverlay relies on that to avoid a second listener.
void MatchFlowScript::StopListening(db::DatabaseReference& ref, db::ListenerHandle& handle) {
  if (ref.Valid() && handle) ref.RemoveListener(handle);
  handle = 0;
}

// The leave and exit values hang below dbRef, while the dice commitment and seed belong to the
// room, one level up. Without a valid dbRef no listener is started.
void MatchFlowScript::RegisterMatchFlowListeners() {
  db::DatabaseReference dbRef = ctx().dbRef;
  if (!dbRef.Valid()) return;
  leaveRef = dbRef.Child("s_lv");
  leave_handle_ = StartListening(leaveRef, &MatchFlowScript::HandlePlayersLeaving);
  exitRef = dbRef.Child("e");
  exit_handle_ = StartListening(exitRef, &MatchFlowScript::HandleExitGame);
  db::DatabaseReference room = dbRef.Parent();
  diceCommitmentRef = room.Child(std::string(schema::room::kDiceCommitment));
  dice_commitment_handle_ = StartListening(diceCommitmentRef, &MatchFlowScript::HandleDiceCommitment);
  diceSeedRef = room.Child(std::string(schema::room::kDiceSeed));
  dice_seed_handle_ = StartListening(diceSeedRef, &MatchFlowScript::HandleDiceSeed);
}

// Keeps the first non-empty commitment and marks any later one that differs. The mark is never
// taken back here: after A, B, A the stored value is A and the match still counts as changed.
void MatchFlowScript::HandleDiceCommitment(const db::Error& err, const db::DataSnapshot& snap) {
  if (err) return;
  db::Json v = snap.Value();
  if (!v.is_string() || v.get<std::string>().empty()) return;
  if (dice_commitment_.empty())
    dice_commitment_ = v.get<std::string>();
  else if (v.get<std::string>() != dice_commitment_)
    dice_commitment_changed_ = true;
}

// The first seed is kept. An empty one counts as not yet arrived, because OnFrame takes a
// non-empty seed as the sign to run the check.
void MatchFlowScript::HandleDiceSeed(const db::Error& err, const db::DataSnapshot& snap) {
  if (err) return;
  db::Json v = snap.Value();
  if (v.is_string() && dice_seed_.empty()) dice_seed_ = v.get<std::string>();
}

void MatchFlowScript::CheckDice() {
  // Set before the comparison, so the check runs once whatever its verdict. It covers the faces
  // fetched up to now; Copy takes them under the list's lock, since a read may be appending on a
  // worker.
  diceChecked = true;
  DiceVerdict v = CheckOwnDice(dice_commitment_, dice_commitment_changed_, dice_seed_, ludo::SeatFlag(localColour()),
                               dice().Copy());
  diceVerified = v.ok;
  diceCheckText = v.text;
  if (views_.diceCheckLabel) views_.diceCheckLabel->text = v.text;
  Log(v.text);
  // The verdict is already stored and displayed at this point, so a failing native log costs only
  // the log entry.
  try {
    host::NativePluginManager::Instance(app()).LogNative(v.text);
  } catch (const std::exception& e) {
    Log(std::string("native log not written: ") + e.what());
  }
}

// Once dbRef is empty, every later Valid() test on it fails: a late join completion starts no
// listener and ManagePlayerWin writes no win. Listeners already running are unaffected and must be
// removed through their own references.
void MatchFlowScript::ForgetRefs() {
  ctx().dbRef = db::DatabaseReference();
  actionRef = db::DatabaseReference();
  memeRef = db::DatabaseReference();
}

// Only the first call counts, and it also decides about the room id: yesGameCompleted clears it,
// noGameCompleted leaves it in the context.
void MatchFlowScript::ReturnToLobby(bool clearRoom) {
  if (returning_) return;
  returning_ = true;
  if (clearRoom) ctx().gameRoomId = "";
  ClearMatchReturn(app());
  engine().SwitchScene("Main Menu");
}

// Null when the screen has no wallet, so callers must test the result.
http::APIController* MatchFlowScript::Api() const {
  KvUserBalanceUtility* wallet = KvUserBalanceUtility::Instance(app());
  return wallet ? wallet->apiController : nullptr;
}

db::DatabaseReference MatchFlowScript::UserNode() const {
  const std::string& uid = ctx().myPlayerInfo.userId;
  // The id becomes part of a database path, so it is tested before it is joined on. A refused id
  // gives an invalid reference, and callers must test Valid() before writing.
  if (!IsSafeUserId(uid)) {
    Log("own user id \"" + uid + "\" cannot name a user node; nothing written");
    return {};
  }
  db::Database* database = app().Find<db::Database>();
  if (!database) return {};
  return database->Ref("cash_users/" + uid);
}

void MatchFlowScript::PlaySound(const std::string& source) {
  SoundManagerScript::Source s;
  // The base class is the fallback in two cases: the name is unknown to the sound manager, or the
  // manager did not play it.
  if (SoundManagerScript::FromName(source, s) && SoundManagerScript::Play(app(), s)) return;
  GameScript::PlaySound(source);
}

void MatchFlowScript::LogAnalyticsEvent(const std::string& name) {
  services::Analytics::Of(app()).TrackEvent(name);
  GameScript::LogAnalyticsEvent(name);
}

// ---------------------------------------------------------------------------- start and presence

void MatchFlowScript::ShowGameStartOverlay() {
  SetVisible(views_.gameStartOverlay, true);
  // The overlay covers the board and takes the taps: the die cannot be rolled under it.
  if (scene().DiceRollButton) scene().DiceRollButton->enabled = false;
  // The presence mark waits for the first dice read to end, so a seat is not counted as present
  // while its list is still loading. The read may also have ended without any faces.
  TaskHandle read = ReadDR();
  RunRoutine([this, read, waited = false]() mutable -> Wait {
    // The routine is entered from the top after each wait; waited tells the first pass from the
    // second.
    if (!waited) {
      waited = true;
      return WaitTask(read);
    }
    db::DatabaseReference dbRef = ctx().dbRef;
    if (!dbRef.Valid()) return RoutineDone();
    // The completion runs on a worker, possibly after the screen has ended: it touches
    // nothing but the App and the life token, and hands over to the main thread.
    dbRef.Child("j").Child(ColourStr(localColour())).SetValue(1, [life = life(), this](const db::Error&) {
      life.Post([this] {
        // The reference is fetched again here, because the player may have left between the write
        // and this step and ForgetRefs then emptied it. A handle other than 0 means the listener
        // is already running.
        db::DatabaseReference ref = ctx().dbRef;
        if (!ref.Valid() || join_handle_) return;
        joinRef = ref.Child("j");
        join_handle_ = StartListening(joinRef, &MatchFlowScript::HandlePlayersJoined);
      });
    });
    return RoutineDone();
  });
}

void MatchFlowScript::HandlePlayersJoined(const db::Error& err, const db::DataSnapshot& snap) {
  if (EmptyEvent(err, snap)) return;
  const db::Json& v = snap.Value();
  if (!v.is_object() && !v.is_array()) {
    Log("presence marks ignored: not an object");
    return;
  }
  // Marks are counted, not compared by colour: in a match of 2, one mark keeps the overlay and the
  // second removes it.
  if (static_cast<int>(v.size()) >= ctx().howManyPlayers) HideGameStartOverlay();
}

void MatchFlowScript::HideGameStartOverlay() {
  SetVisible(views_.gameStartOverlay, false);
  if (scene().DiceRollButton) scene().DiceRollButton->enabled = true;
  // The join listener stays on after this, so a later presence event sets the flag again. That is
  // one reason why OnFrame keeps clearing it once the match is completed.
  shouldAnimateTimerImage = true;
}

void MatchFlowScript::HideLoaderCron() {
  host::NativePluginManager::Instance(app()).HideLoader();
  // Cancelling first keeps one pending timer under this name; a call from outside the timer would
  // otherwise start a second chain of repeats.
  Cancel("HideLoaderCron");
  After("HideLoaderCron", 3.0, [this] { HideLoaderCron(); });
}

void MatchFlowScript::UpdateConnectionDisplay() {
  http::APIController* api = Api();
  // Without a wallet there is no access test to ask, and the engine's reachability alone decides.
  bool accessible = api ? api->isInternetAccessible : true;
  bool reachable = engine().reachability() != Reachability::Offline;
  Node* reach = views_.reachabilityView;
  if (!reach) return;
  if (accessible && reachable) {
    // The offline view's own visibility serves as the remembered state. Only the change from
    // offline to online shows the "back online" view, for 2 seconds; a connection that was never
    // lost shows nothing.
    if (reach->visible()) {
      reach->SetVisible(false);
      SetVisible(views_.backOnlineView, true);
      After("HideOnlineView", 2.0, [this] { HideOnlineView(); });
    }
  } else if (!reach->visible()) {
    reach->SetVisible(true);
  }
}

void MatchFlowScript::HideOnlineView() { SetVisible(views_.backOnlineView, false); }

void MatchFlowScript::CheckConnectivity() {
  // The root check may throw. It is caught here so that the internet check below is still
  // requested.
  try {
    host::NativePluginManager::Instance(app()).checkForRoot();
  } catch (const std::exception& e) {
    Log(std::string("rooted-device check not started: ") + e.what());
  }
  if (http::APIController* api = Api()) api->shouldCheckInternetAccess = true;
}

// ---------------------------------------------------------------------------- background and return

void MatchFlowScript::OnBackground(bool paused) {
  if (GameCompletedShown()) return;
  // Only the change into the background takes the time. A repeated pause event would otherwise
  // move the start forward and shorten the measured absence.
  if (!isPausedPrevState && paused) backgroundTimeStamp = app().NowMs();
  if (isPausedPrevState && !paused && !HasLeft() && !returning_) {
    host::NativePluginManager::Instance(app()).HideLoader();
    foregroundTimeStamp = app().NowMs();
    millisSpentInBG = foregroundTimeStamp - backgroundTimeStamp;
    // Whole seconds, rounded down: 4900 ms count as 4.
    int64_t s = millisSpentInBG / 1000;
    if (s < 0) {
      Log("time away is negative (" + std::to_string(millisSpentInBG) + " ms): the clock went back; counted as 0");
      s = 0;
    }
    bool ownTurn = playerTurn() == localColour();
    // With 10 seconds left on the clock, an absence of 12 gives -2 and the seat leaves, while an
    // absence of 4 leaves 6 to play. In another seat's turn the absence changes nothing here.
    if (waitTime - static_cast<float>(s) <= 0 && ownTurn) {
      LogAnalyticsEvent("leave_bg_timeout");
      yesMethod();
    } else if (ownTurn) {
      LogAnalyticsEvent("gameplay_bg_resume");
      waitTime -= static_cast<float>(s);
      // Show the shortened clock now (a full clock would read as a fresh turn).
      float constWait = static_cast<float>(ctx().constWait);
      // constWait is the divisor, hence the test for a positive value. With 6 of 20 seconds left
      // the image is filled to 0.3.
      if (s > 0 && timeLapseImage && constWait > 0) timeLapseImage->SetFill(waitTime / constWait);
    }
  }
  isPausedPrevState = paused;
}

// ---------------------------------------------------------------------------- leaving

bool MatchFlowScript::ChatPanelOpen() const {
  // Comparing positions for equality works because UpdateChatPanel ends a slide by setting the
  // target position itself, not an interpolated one. While the panel is still sliding in, it does
  // not count as open.
  return views_.chatPanel && views_.chatBoxVisiblePos &&
         views_.chatPanel->position() == views_.chatBoxVisiblePos->position();
}

bool MatchFlowScript::GameCompletedShown() const {
  return views_.gameCompletedScreen && views_.gameCompletedScreen->visible();
}

void MatchFlowScript::HandleBackKey() {
  if (engine().BackKeyDown()) ExitMethod();
}

// Also reached from the back key. The order of the tests matters: an open chat panel is closed
// first, a finished match returns to the lobby at once, and only a running match asks for
// confirmation. The actual leaving happens in yesMethod.
void MatchFlowScript::ExitMethod() {
  if (returning_) return;
  if (ChatPanelOpen()) {
    SlideChatPanel(views_.chatBoxVisiblePos, views_.chatBoxHiddenPos);
    return;
  }
  if (GameCompletedShown()) {
    ForgetRefs();
    PlaySound(sound::kButton);
    ReturnToLobby(true);
    return;
  }
  LogAnalyticsEvent("leave_btn_tap");
  leavetapped = true;
  SetVisible(views_.confirmScreen, true);
}

void MatchFlowScript::noMethod() {
  PlaySound(sound::kButton);
  // Without this reset, a later timeout in the background would be charged as a leave the player
  // had asked for.
  leavetapped = false;
  SetVisible(views_.confirmScreen, false);
  SetVisible(views_.reportScreen, false);
}

void MatchFlowScript::yesMethod() {
  if (leaving) return;
  // From here on HandleExitGame and HandlePlayersLeaving return at once, so events that arrive
  // while the announcement is being stored cannot start a second ending.
  leaving = true;
  db::DatabaseReference dbRef = ctx().dbRef;
  db::DatabaseReference key = dbRef.Valid() ? dbRef.Child("lv").Push() : db::DatabaseReference();
  // The penalty is for a leave begun with ExitMethod and still pending. A background timeout
  // without that dialog costs nothing, and neither does leaving after a win, because
  // ManagePlayerWin sets canLeave.
  if (leavetapped && !canLeave) ManageGameleavingScore();
  // Back to the lobby on the frame after the announcement is stored (at once without one).
  auto finish = [this] {
    PlaySound(sound::kButton);
    ForgetRefs();
    // These listeners hold their own references, so they can still be removed after ForgetRefs.
    // The references are emptied only afterwards, as StopListening needs them.
    StopListening(leaveRef, leave_handle_);
    StopListening(exitRef, exit_handle_);
    leaveRef = db::DatabaseReference();
    exitRef = db::DatabaseReference();
    ReturnToLobby(true);
  };
  if (key.Valid())
    // Worker-side completion: only its Life, which hands over to the main thread.
    key.SetValue(ColourStr(localColour()), [life = life(), finish](const db::Error&) {
      life.Post(finish);
    });
  else
    PostToMain(finish);
}

void MatchFlowScript::yesGameCompleted() {
  if (returning_) return;
  PlaySound(sound::kButton);
  ReturnToLobby(true);
}

void MatchFlowScript::noGameCompleted() {
  if (returning_) return;
  PlaySound(sound::kButton);
  ReturnToLobby(false);
}

void MatchFlowScript::HandleExitGame(const db::Error& err, const db::DataSnapshot& snap) {
  if (err || leaving || returning_) return;
  auto v = WholeNumber(snap.Value());
  if (v && *v == 1) ShowSelfTimerLapsedUI();
}

void MatchFlowScript::HandlePlayersLeaving(const db::Error& err, const db::DataSnapshot& snap) {
  if (leaving || returning_ || HasLeft()) return;
  if (EmptyEvent(err, snap)) return;
  const db::Json& v = snap.Value();
  if (!v.is_object() && !v.is_array()) {
    Log("departure list ignored: not an object");
    return;
  }
  auto& st = match().state();
  ludo::ColourList inPlay = ludo::SeatsInPlay(st.howManyPlayers);
  for (const auto& entry : v) {
    if (entry.is_null()) continue;  // a gap of a list-shaped value
    std::optional<Colour> c = entry.is_string() ? ludo::ParseColour(entry.get<std::string>()) : std::nullopt;
    if (!c || !inPlay.contains(*c)) {
      Log("departure list entry " + entry.dump() + " is not a seat of this match; ignored");
      continue;
    }
    // A seat already marked as gone is skipped, so an event that repeats earlier entries does not
    // remove it twice.
    if (!st.playersLeft.contains(*c)) SeatLeft(*c);
  }
  // The tests below come after the whole list has been applied, so several departures in one event
  // are judged together. The own departure goes first, since a seat that has left must not be
  // declared the winner; hasWon keeps a later event from announcing the win again.
  Colour own = localColour();
  if (st.playersLeft.contains(own)) {
    ShowSelfTimerLapsedUI();
    return;
  }
  if (st.remainingPlayers.contains(own) && !hasWon && st.remainingPlayers.size() == 1) {
    ManagePlayerWin(own);
    return;
  }
  // The seat in turn has gone. While a roll is shown or evaluated, a token walks or a move
  // waits for the next turn, the departure waits too: that step ends in InitializeDice (or
  // in the wait for the departed seat's record), which hands the turn on from a board at
  // rest, the same on every phone.
  if (st.playersLeft.contains(playerTurn()) && BoardAtRest()) InitializeDice();
}

// ---------------------------------------------------------------------------- chat panel slide

void MatchFlowScript::SlideChatPanel(Node* from, Node* to) {
  if (!views_.chatPanel || !from || !to) return;
  // Both ends are copied when the slide starts, so moving the marker nodes meanwhile does not bend
  // it. A new call restarts the slide from its given start.
  chatFromPos = from->position();
  chatToPos = to->position();
  chatAnimCounter = 0;
  animateChatBox = true;
}

void MatchFlowScript::UpdateChatPanel() {
  if (!animateChatBox || !views_.chatPanel) return;
  // The counter holds seconds: at 0.1 the panel is halfway. It is advanced after the position is
  // set, so the factor stays within 0 and 1, and the first step past 0.2 goes to the branch that
  // places the panel exactly.
  if (chatAnimCounter <= 0.2f) {
    views_.chatPanel->SetPosition(Vec3::Lerp(chatFromPos, chatToPos, chatAnimCounter / 0.2f));
    chatAnimCounter += static_cast<float>(engine().frame_time());
  } else {
    views_.chatPanel->SetPosition(chatToPos);
    animateChatBox = false;
    chatAnimCounter = 0;
  }
}

// ---------------------------------------------------------------------------- scoring

void MatchFlowScript::UpdateScoreWithValue(double scoreChange, double winChange, double captureChange) {
  MatchContext& c = ctx();
  ScoreValues& sv = app().State<ScoreValues>();
  // The arguments are changes, while the stored record carries running totals: a score of 20 with
  // a change of -5 is written as 15. The totals are kept in memory even if there is no user node
  // to write to.
  c.playerScore += scoreChange;
  sv.totalCaptured += captureChange;
  sv.myTotalwins += winChange;
  db::Json record = {{"s", c.playerScore}, {"c", sv.totalCaptured}, {"w", sv.myTotalwins}};
  if (scene().scoreLabel) scene().scoreLabel->text = ShortNumber(c.playerScore);
  db::DatabaseReference user = UserNode();
  if (user.Valid()) user.Child("st").SetValue(record);
}

void MatchFlowScript::ManageSelfTokenCaptured() {
  GameScript::ManageSelfTokenCaptured();
  // A token lost gives back one place under the capture cap used in ManageOpponantTokenCaptured.
  gameCaptureCount -= 1;
  UpdateScoreWithValue(app().State<ScoreValues>().selfCapturedScore, 0, 0);
}

void MatchFlowScript::ManageOpponantTokenCaptured() {
  GameScript::ManageOpponantTokenCaptured();
  gameCaptureCount += 1;
  const ScoreValues& sv = app().State<ScoreValues>();
  // The count goes up even when nothing is scored. With a cap of 3, the fourth capture brings it
  // to 4 and earns nothing; losing one token then gives 3, and the next capture is again the
  // fourth. Unscored captures are not added to the stored total either.
  if (gameCaptureCount <= sv.captureCap) UpdateScoreWithValue(sv.opponentCapturedScore, 0, 1);
}

void MatchFlowScript::ManageGameleavingScore() {
  // The value is added as it stands, so its sign decides whether leaving lowers the score.
  UpdateScoreWithValue(app().State<ScoreValues>().leaveGamePenalty, 0, 0);
}

// ---------------------------------------------------------------------------- the result

void MatchFlowScript::ManagePlayerWin(Colour colour) {
  winCalls.push_back(colour);
  // The completion screen is started for any winner. What follows is for the own seat alone, and
  // hasWon ensures that the win is written and requested once.
  GameCompletedRoutine();
  std::string own = Lower(ColourStr(localColour()));
  if (own.find(Lower(ColourStr(colour))) == std::string::npos || hasWon) return;
  canLeave = true;
  hasWon = true;
  SetVisible(views_.winView, true);
  db::DatabaseReference dbRef = ctx().dbRef;
  if (dbRef.Valid()) dbRef.Child("win").SetValue(ColourStr(localColour()));
  updateWinBalance();
}

void MatchFlowScript::updateWinBalance() {
  MatchContext& c = ctx();
  // Multiplied in 64 bits so that the range test sees the true product: a stake of 1000000000 with
  // 4 seats gives 4000000000, which is more than an int holds and is refused.
  int64_t pot = static_cast<int64_t>(c.gameEntryFee) * static_cast<int64_t>(c.howManyPlayers);
  if (pot < 0 || pot > std::numeric_limits<int>::max()) {
    Log("pot " + std::to_string(pot) + " (stake " + std::to_string(c.gameEntryFee) + " x " +
        std::to_string(c.howManyPlayers) + " seats) is out of range; no win request");
    return;
  }
  winningAmount = static_cast<int>(pot);
  const std::string rupee = KvUserBalanceUtility::RUPEE_SYMBOL;
  if (views_.winningAmountLabel) views_.winningAmountLabel->text = rupee + std::to_string(winningAmount);
  KvUserBalanceUtility* wallet = KvUserBalanceUtility::Instance(app());
  if (!wallet) Log("no wallet on this screen: the fee shown is the default and no win request is made");
  float p = wallet ? wallet->GetProcessingFee(winningAmount) : 10.f;
  // The fee is a percentage: a pot of 400 at 10 gives a fee of 40 and a net amount of 360.
  float fee = p * static_cast<float>(winningAmount) / 100.f;
  float net = static_cast<float>(winningAmount) - fee;
  if (views_.processingFeeLabel)
    views_.processingFeeLabel->text =
        "Processing Fee : " + rupee + ShortNumber(fee) + ". Net Transfer Amount : " + rupee + ShortNumber(net);
  // The request carries the whole pot; fee and net amount are only worked out here for the label.
  if (wallet) wallet->WinTransaction(winningAmount, c.gameRoomId);
}

void MatchFlowScript::GameCompletedRoutine() {
  // Two stages: this flag is set at once, completed_ only after the pause of 1.5 seconds, together
  // with the result screen. OnFrame holds the clock from the second stage on.
  completion_started_ = true;
  RunRoutine([this, waited = false]() mutable -> Wait {
    if (!waited) {
      waited = true;
      return WaitSeconds(1.5);
    }
    const LudoScene& s = scene();
    SetVisible(views_.gameCompletedScreen, true);
    completed_ = true;
    shouldAnimateTimerImage = false;
    SetVisible(s.dicePanel, false);
    for (Node* t : s.tokens) SetVisible(t, false);
    for (Node* f : s.frames) SetVisible(f, false);
    SetVisible(views_.controlPanel, false);
    SetVisible(s.memePanel, false);
    if (s.DiceRollButton) SetVisible(&s.DiceRollButton->node(), false);
    SetVisible(views_.chatPanel, false);
    LogAnalyticsEvent("game_completed");
    return RoutineDone();
  });
}

void MatchFlowScript::shareWin() {
  LogAnalyticsEvent("share_result_tap");
  TakeSSAndShare();
}

void MatchFlowScript::TakeSSAndShare() {
  RunRoutine([this, waited = false]() mutable -> Wait {
    if (!waited) {
      waited = true;
      // The capture waits for the end of the frame, so that the picture shows a fully drawn
      // screen.
      return WaitFrameEnd();
    }
    std::string folder = engine().temporary_folder();
    std::error_code ec;
    // This form reports through ec instead of throwing. If the folder could not be made, the write
    // below fails and gives the reason for the log.
    std::filesystem::create_directories(folder, ec);
    std::string path = (std::filesystem::path(folder) / kSharedImageName).string();
    std::string why;
    bool written = false;
    {
      RgbImage picture = CaptureScreen(engine());
      written = WritePng(picture, path, &why);
    }  // the picture is released here
    if (!written) {
      Log("screenshot not shared: " + why);
      return RoutineDone();
    }
    // The file name is fixed, so a second share from the same folder uses the same path.
    shared_image_path_ = path;
    ++shares_opened_;
    services::ShareSheet::Of(app()).ShareFile(path);
    return RoutineDone();
  });
}

void MatchFlowScript::RateNowAction() {
  LogAnalyticsEvent("android_rate_tap");
  db::DatabaseReference user = UserNode();
  // The mark is written and the popup closed before the store address is looked up, so both happen
  // even without one.
  if (user.Valid()) user.Child("r").SetValue(true);
  SetVisible(views_.ratePopup, false);
  std::string url = app().settings().GetString("store_url");
  if (url.empty())
    Log("no store_url setting: the store page cannot be opened");
  else
    engine().OpenBrowser(url);
}

void MatchFlowScript::RateLaterAction() { SetVisible(views_.ratePopup, false); }

void MatchFlowScript::reportUser() { SetVisible(views_.reportScreen, true); }

void MatchFlowScript::ReportAction() {
  // A toast that cannot be shown is only logged, so the report screen closes either way.
  try {
    host::NativePluginManager::Instance(app()).ShowToast("User Reported !");
  } catch (const std::exception& e) {
    Log(std::string("toast not shown: ") + e.what());
  }
  SetVisible(views_.reportScreen, false);
}

void MatchFlowScript::ShowScoreInfo() { SetVisible(views_.scoreInfoView, true); }

// ---------------------------------------------------------------------------- registration

GameScript& CreateMatchFlowScript(Engine& engine, Node& host, const LudoScene& scene) {
  Node* root = scene.root ? scene.root : &engine.Root();
  // Every scene carries a wallet object; it discards itself while another wallet is live.
  KvUserBalanceUtility::AddTo(engine, root);
  // The order matters: the script is constructed with the views and wires their buttons in
  // OnCreated, and the memes are attached to the finished script.
  MatchFlowViews views = BuildMatchFlowViews(engine, *root, scene);
  auto& script = engine.AddController<MatchFlowScript>(host, scene, views);
  AddMatchMemes(engine, script);
  return script;
}

// Hands out the creation step as a function, so that the scene can build this script while knowing
// it only as a GameScript.
GameScriptFactory MakeMatchFlowFactory() {
  return [](Engine& engine, Node& host, const LudoScene& scene) -> GameScript& {
    return CreateMatchFlowScript(engine, host, scene);
  };
}

void RegisterLudoSceneWithFlow(Engine& engine) { RegisterLudoScene(engine, MakeMatchFlowFactory()); }

}  // namespace kv::match::flow
