/*
 * Runs the match screen: it ties the rules in ludo::Match to the scene, the sounds and the room's
 * database records. The own seat's rolls and moves go out through actionRef; the other seats'
 * arrive through listeners, are kept in maps and are replayed from OnFrame. A turn runs from
 * RollDiceAndPrepareForMovement through PlayersNotInitialized, a token move and its walk to
 * WaitForRecordsStep and InitializeDice. ProcessEvents turns the rules' events into sounds and
 * animations, and SyncBoardUI copies their lasting state to the scene. Once left_ is set, the
 * frame loop, taps and turn steps stop.
 */
#include "match/game_script.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "match/match_return.h"
#include "platform/app.h"
#include "platform/schema.h"
#include "platform/services/image_loader.h"
#include "platform/text.h"

namespace kv::match {

using ludo::BlockId;
using ludo::kNoBlock;
using ludo::kNoToken;

namespace {

std::string ColourStr(Colour c) { return std::string(ludo::ColourText(c)); }

// Shortest general decimal form of a score (-5, 12.5).
std::string ShortNumber(double v) {
  // Fifteen significant digits hide binary rounding: 0.1 + 0.2 is written as 0.3, not
  // 0.30000000000000004.
  std::ostringstream o;
  o.precision(15);
  o << v;
  return o.str();
}

Vec3 ToVec(const ludo::Vec3& v) { return {v.x, v.y, v.z}; }

// Board orientation order and the colour offsets of the per-seat elements.
constexpr std::array<Colour, 4> kRotationOrderList = {Colour::Red, Colour::Yellow, Colour::Green, Colour::Blue};
// Place of a colour in the per-seat element lists, counted from RED. This order (red, blue, green,
// yellow) differs from kRotationOrderList on purpose: OrientBoard adds an index from one to an
// offset from the other.
int ColourOffset(Colour c) {
  switch (c) {
    case Colour::Red: return 0;
    case Colour::Blue: return 1;
    case Colour::Green: return 2;
    default: return 3;
  }
}

}  // namespace

// ---------------------------------------------------------------------------- turn snapshots

std::string Describe(const TurnSnapshot& s) {
  std::ostringstream o;
  o << "turn " << ludo::ColourText(s.playerTurn) << " rank " << s.rank << " steps";
  for (int v : s.steps) o << ' ' << v;
  o << " home";
  for (int v : s.totalInHouse) o << ' ' << v;
  o << " overlays";
  for (const auto& ov : s.overlays) o << ' ' << (ov.shown ? ludo::PicturePath(ov.picture) : "-");
  return o.str();
}

// ---------------------------------------------------------------------------- GameScript

GameScript::GameScript(LudoScene scene) : scene_(std::move(scene)) {}

MatchContext& GameScript::ctx() const { return Context(app()); }

void GameScript::PlaySound(const std::string& source) { PlayMatchSound(engine(), source); }

void GameScript::LogAnalyticsEvent(const std::string& name) { Log("analytics " + name); }

void GameScript::OnCreated() { ScreenCreation(); }

// Each listener is removed through the reference it was added on, which is why the two are stored
// as a pair. dice_ is still null when ScreenCreation gave up before making it.
void GameScript::OnEnded() {
  for (auto& l : listeners_) l.ref.RemoveListener(l.handle);
  listeners_.clear();
  if (dice_) dice_->Close();
}

void GameScript::ScreenCreation() {
  MatchContext& c = ctx();
  local_ = c.LocalColour();
  int seats = c.howManyPlayers;
  ludo::ColourList inPlay = ludo::SeatsInPlay(seats);
  std::string problem;
  if (seats < 2 || seats > 4)
    problem = "seat count " + std::to_string(seats) + " is not 2, 3 or 4";
  else if (local_ == Colour::None)
    problem = "own seat colour \"" + c.myPlayerInfo.assignedColor + "\" is not a seat colour";
  else if (!inPlay.contains(local_))
    problem = "own seat " + ColourStr(local_) + " is not in play with " + std::to_string(seats) + " seats";
  else if (c.gameRoomId.empty())
    problem = "no room id";
  // TurnClockStep divides by constWait, so zero must not get past this point. The corrected value
  // goes back into the context, where that step reads it every frame.
  if (c.constWait <= 0) {
    Log("match context: turn time " + std::to_string(c.constWait) + " s is not positive; using 25 s");
    c.constWait = 25;
  }
  int tokensToWin = std::clamp(c.tokenReqToWin, 1, 4);
  if (tokensToWin != c.tokenReqToWin)
    Log("match context: tokens to win " + std::to_string(c.tokenReqToWin) + " out of range; using " +
        std::to_string(tokensToWin));

  ludo::MatchConfig config;
  // The match object is made even when a problem was found, with 2 seats instead of a count that
  // may be out of range, so match_ is set whichever way this method ends.
  config.howManyPlayers = problem.empty() ? seats : 2;
  config.tokenReqToWin = tokensToWin;
  if (local_ != Colour::None) config.finishRule[local_] = true;
  // 1. playersLeft and turnArray start empty; the core's match fills turnArray below.
  match_ = std::make_unique<ludo::Match>(config);
  db::Database* database = app().Find<db::Database>();
  if (!problem.empty() || !database) {
    if (problem.empty()) problem = "no database connection";
    Log("Ludo screen cannot start: " + problem);
    // left_ makes OnFrame return at once while the scene changes. The resume flag, the saved way
    // back and the room id are cleared as well, so the lobby does not start out with the data of a
    // match that cannot run.
    left_ = true;
    c.resumeMatch = false;
    ClearMatchReturn(app());
    c.gameRoomId = "";
    engine().SwitchScene("Main Menu");
    return;
  }

  // The die and the sixteen token buttons.
  scene_.DiceRollButton->on_click.AddListener([this] { DiceRoll(); });
  using Handler = void (GameScript::*)();
  static constexpr ludo::ByToken<Handler> kHandlers = {
      &GameScript::redPlayerI_UI,    &GameScript::redPlayerII_UI,    &GameScript::redPlayerIII_UI,
      &GameScript::redPlayerIV_UI,   &GameScript::greenPlayerI_UI,   &GameScript::greenPlayerII_UI,
      &GameScript::greenPlayerIII_UI, &GameScript::greenPlayerIV_UI, &GameScript::yellowPlayerI_UI,
      &GameScript::yellowPlayerII_UI, &GameScript::yellowPlayerIII_UI, &GameScript::yellowPlayerIV_UI,
      &GameScript::bluePlayerI_UI,   &GameScript::bluePlayerII_UI,   &GameScript::bluePlayerIII_UI,
      &GameScript::bluePlayerIV_UI};
  for (TokenId t = 0; t < ludo::kTokenCount; ++t) {
    Handler h = kHandlers[t];
    scene_.buttons[t]->on_click.AddListener([this, h] { (this->*h)(); });
  }

  // 2. board orientation and per-seat elements; rank 0.
  OrientBoard();
  // 3. the room's game_play node and the match flow's listeners.
  game_play_ = database->Ref(c.GamePlayPath());
  c.dbRef = game_play_;
  // The way back in after a restart, kept until the screen hands back to the lobby.
  SaveMatchReturn(app(), c);
  RegisterMatchFlowListeners();
  // 4. tables for all four colours; the own seat node.
  for (auto& m : dice_roll_map_) m.clear();
  // The tables are emptied before ListenToSeat is called below, so no record that a listener has
  // delivered is wiped.
  for (auto& m : player_movement_map_) m.clear();
  for (auto& m : dice_archive_map_) m.clear();
  actionRef = game_play_.Child(ludo::SeatCode(local_));
  auto log = [eng = &engine()](const std::string& line) { eng->Log(line); };
  dice_ = DiceSource::Create(database->Ref(c.RoomNodePath()).Child("dm").Child(std::to_string(ludo::SeatFlag(local_))),
                             log);
  // 5. draw in step with the display; the score label.
  engine().SetVsync(1);
  if (scene_.scoreLabel) scene_.scoreLabel->text = ShortNumber(c.playerScore);
  // 6. photos disabled, faces hidden.
  for (auto* p : scene_.orderedPlayerImageList)
    if (p) p->node().SetVisible(false);
  for (auto* f : scene_.diceFaces) f->SetVisible(false);
  // 7. home positions.
  for (TokenId t = 0; t < ludo::kTokenCount; ++t) home_pos_[t] = scene_.tokens[t]->position();
  // 8. highlights and overlays hidden; RED's clock full, the others empty.
  for (auto* b : scene_.borders) b->SetVisible(false);
  for (auto* w : scene_.orderedWinImageList) w->node().SetVisible(false);
  for (Colour col : ludo::kSeatColours) scene_.timerImages[col]->SetFill(col == Colour::Red ? 1.f : 0.f);
  timeLapseImage = scene_.timerImages[Colour::Red];
  // The first turn's clock is full before it first runs: time away while the start overlay
  // is up comes off a whole turn, as on any later turn.
  waitTime = static_cast<float>(c.constWait);
  // 9. the own seat record reads "ME".
  if (LudoPlayer* own = c.PlayerInfo(local_)) own->userName = "ME";
  // 10. by number of seats.
  Colour first = match_->state().playerTurn;
  for (Colour col : ludo::kSeatColours) scene_.frames[col]->SetVisible(col == first);
  // The rules decide who begins. When that is not RED, the full clock set above moves to the seat
  // that does begin.
  if (first != Colour::Red) {
    scene_.timerImages[Colour::Red]->SetFill(0);
    scene_.timerImages[first]->SetFill(1);
    timeLapseImage = scene_.timerImages[first];
  }
  for (Colour col : ludo::kSeatColours) {
    if (inPlay.contains(col)) continue;
    for (int k = 1; k <= 4; ++k) tokenNode(ludo::MakeToken(col, k))->SetVisible(false);
  }
  for (Colour col : inPlay) {
    LudoPlayer* info = c.PlayerInfo(col);
    if (Label* label = nameLabel(col)) label->text = Upper(info->userName);
    if (TextureView* img = photo(col)) {
      img->node().SetVisible(true);
      // The photo shows once the loader has the picture; a failed load leaves it blank.
      services::ImageLoader::Of(app()).LoadInto(app(), info->userImageUrl, img,
                                                [life = life()] { return life.alive(); });
    }
    // Only the other seats are listened to. The own seat's maps are filled by RecordOwnRoll and
    // SendPlayerMove, so its records do not come back to be replayed.
    if (col != local_) {
      ListenToSeat(col);
      ListenMemes(col);
    }
  }
  scene_.diceFrame->SetVisible(first == local_);
  // 11. waiting for the first seat's roll.
  if (first != local_) {
    global_listenDiceRoll = true;
    global_listenPlayerMovement = false;
  }
  // 12. the start overlay, or the clock at once.
  if (c.shouldWaitForPlayers)
    ShowGameStartOverlay();
  else
    shouldAnimateTimerImage = true;
  // 13. remainingPlayers is the core's copy of turnArray; the loader guard.
  After("HideLoaderCron", 3.0, [this] { HideLoaderCron(); });
  // 14. back into a match in play: the board from the room's records.
  if (c.resumeMatch) ResumeFromRoom();
}

// Turns the board so that the own seat lies at position 0 and gives each colour the screen
// elements of its place. Example: for a local GREEN, a is 2 and the board turns by -180 degrees;
// GREEN gets (2 + 2) % 4 = 0, BLUE 3, RED 2 and YELLOW (2 + 3) % 4 = 1.
void GameScript::OrientBoard() {
  int a = 0;
  for (int i = 0; i < 4; ++i)
    if (kRotationOrderList[static_cast<size_t>(i)] == local_) a = i;
  scene_.ludoRotatableComponents->SetLocalRotationZ(static_cast<float>(a) * -90.f);
  size_t memeCount = scene_.orderedMemeCellList.size();
  for (Colour c : ludo::kSeatColours) {
    size_t pos = static_cast<size_t>((a + ColourOffset(c)) % 4);
    win_screen_[c] = scene_.orderedWinImageList[pos];
    name_label_[c] = scene_.orderedPlayerNameList[pos];
    photo_[c] = scene_.orderedPlayerImageList[pos];
    // Meme cells wrap by their own number, which need not be 4; with no cells at all the entry is
    // null and the modulo by zero is avoided.
    meme_cell_[c] = memeCount ? scene_.orderedMemeCellList[static_cast<size_t>(a + ColourOffset(c)) % memeCount] : nullptr;
  }
}

void GameScript::ShowGameStartOverlay() {
  // Minimal start: the first dice chunk, then the clock. Presence marks and the overlay
  // belong to the match flow.
  TaskHandle read = ReadDR();
  bool waited = false;
  // The routine is entered twice: the first call sets its own copy of waited and waits for the
  // read, the second starts the clock. The lambda is mutable so that the flag lasts between the
  // calls.
  RunRoutine([this, read, waited]() mutable -> Wait {
    if (!waited) {
      waited = true;
      return WaitTask(read);
    }
    shouldAnimateTimerImage = true;
    return RoutineDone();
  });
}

void GameScript::ManagePlayerWin(Colour colour) {
  winCalls.push_back(colour);
  Log("ManagePlayerWin " + ColourStr(colour) + " (match flow not attached)");
}

void GameScript::ManageSelfTokenCaptured() { ++selfCapturedCalls; }

void GameScript::ManageOpponantTokenCaptured() { ++opponentCapturedCalls; }

// Both the SeatGone event and ReplayStep can call this for the same seat. Repeating it changes
// nothing, since it only hides the tokens and shows the Left picture.
void GameScript::managePlayerLeavingUI(Colour colour) {
  if (!ludo::IsSeatColour(colour)) return;
  for (int k = 1; k <= 4; ++k) tokenNode(ludo::MakeToken(colour, k))->SetVisible(false);
  if (ImageView* w = winScreen(colour)) {
    w->sprite = std::string(ludo::PicturePath(ludo::Picture::Left));
    w->node().SetVisible(true);
  }
}

// ---------------------------------------------------------------------------- listeners

void GameScript::ListenToSeat(Colour c) {
  // Rolls and moves have a listener each. The callbacks hold this, so they test life before
  // touching the screen: an event may still be delivered after the controller has ended.
  auto seat = game_play_.Child(ludo::SeatCode(c));
  auto dRl = seat.Child("dRl");
  auto h1 = dRl.OnValue([this, life = life(), c](const db::Error& err, const db::DataSnapshot& snap) {
    if (life.alive()) HandleDiceRoll(c, err, snap);
  });
  listeners_.push_back({dRl, h1});
  auto mvt = seat.Child("mvt");
  auto h2 = mvt.OnValue([this, life = life(), c](const db::Error& err, const db::DataSnapshot& snap) {
    if (life.alive()) HandleMovement(c, err, snap);
  });
  listeners_.push_back({mvt, h2});
}

void GameScript::HandleDiceRoll(Colour c, const db::Error& err, const db::DataSnapshot& snap) {
  if (err || !snap.Exists()) return;
  auto parsed = ludo::ParseRecordMap(snap.GetRawJsonValue());
  if (!parsed) {
    Log("dRl of " + ColourStr(c) + " ignored: not a map");
    return;
  }
  // A face no die shows is never replayed: every phone drops it alike and keeps waiting
  // for that roll (the turn clock and the departure list deal with the seat).
  for (auto it = parsed->begin(); it != parsed->end();) {
    // Erasing returns the next iterator, so the loop steps forward itself only when the entry is
    // kept.
    if (it->second < 1 || it->second > 6) {
      Log("dRl of " + ColourStr(c) + ": roll " + std::to_string(it->first) + " with face " +
          std::to_string(it->second) + " ignored");
      it = parsed->erase(it);
    } else {
      ++it;
    }
  }
  // Merged before the move below empties parsed. The archive gathers rolls over the whole match,
  // while dice_roll_map_ mirrors only the latest record.
  ludo::MergeRecords(dice_archive_map_[c], *parsed);
  dice_roll_map_[c] = std::move(*parsed);
}

void GameScript::HandleMovement(Colour c, const db::Error& err, const db::DataSnapshot& snap) {
  if (err || !snap.Exists()) return;
  auto parsed = ludo::ParseRecordMap(snap.GetRawJsonValue());
  if (!parsed) {
    Log("mvt of " + ColourStr(c) + " ignored: not a map");
    return;
  }
  // The whole map is replaced by each event. Token numbers are not checked here; movePlayer
  // rejects those outside 1 to 4 when the move is replayed.
  player_movement_map_[c] = std::move(*parsed);
}

// Cancelling first pushes the next check a full 5 seconds away. It is called whenever a write
// completes or a record is replayed, so the check comes only after a quiet spell.
void GameScript::RestartConnectivityCheck() {
  Cancel("CheckConnectivity");
  Every("CheckConnectivity", 5.0, 5.0, [this] { CheckConnectivity(); });
}

// Gives the record its database form, with exactly one "-1" entry that the server fills with its
// own time. Example: a map holding only roll 7 with face 4 becomes "7": 4 and "-1": server time. A
// timestamp value already in the map is never sent back.
db::Json GameScript::RecordJson(const ludo::RecordMap& map) const {
  db::Json j = db::Json::object();
  for (const auto& [k, v] : map) {
    if (k == ludo::kTimestampKey)
      j["-1"] = db::ServerTimestamp();
    else
      j[std::to_string(k)] = v;
  }
  if (!j.contains("-1")) j["-1"] = db::ServerTimestamp();
  return j;
}

// ---------------------------------------------------------------------------- dice

TaskHandle GameScript::ReadDR() {
  // A completed task lets a caller that waits for the read go on at once.
  if (!dice_) return TaskHandle::Completed();
  return dice_->ReadDR();
}

int GameScript::ImposeDiceNum() { return match_->ImposeDiceNum(local_); }

// Handles a tap on the die. The rules take the face from the fetched dice list; only a Rolled
// result goes on, and it is recorded for the other phones before it is shown here.
void GameScript::DiceRoll() {
  if (left_ || !match_ || !dice_) return;
  // The die button is the only way in; while it is not interactable (a roll being shown)
  // there is no second roll.
  if (!scene_.DiceRollButton->interactable) return;
  if (playerTurn() != local_ || dismissalAnimation) return;
  // The list is lent to the rules only for the length of this call, so the span must not be kept.
  ludo::LocalRoll r =
      dice_->WithList([&](std::span<const int> all) { return match_->DiceRoll(local_, all, dismissalAnimation); });
  switch (r.kind) {
    case ludo::LocalRoll::Kind::NotAllowed:
      return;
    case ludo::LocalRoll::Kind::IntegrityFailed:
      ReportIntegrity(r.n);
      return;
    // The list does not reach this roll yet. The fetch is started and the tap ends here: nothing
    // rolls by itself when the data arrives, so the player taps again.
    case ludo::LocalRoll::Kind::NeedFetch:
      ReadDR();
      return;
    case ludo::LocalRoll::Kind::BadFace:
      Log("dice list item " + std::to_string(r.n) + " is not a face 1-6: " + std::to_string(r.face));
      return;
    case ludo::LocalRoll::Kind::Rolled:
      break;
  }
  if (r.imposed) WriteImpH(r.n);
  if (r.fetchAfter) ReadDR();
  RecordOwnRoll(r.n, r.face);
  // RollDiceAndPrepareForMovement takes the face from this field. ReplayStep fills it in the same
  // way, so own and replayed rolls share one path.
  match_->state().selectDiceNumAnimation = r.face;
  RollDiceAndPrepareForMovement();
}

void GameScript::WriteImpH(int n) {
  if (!actionRef.Valid()) return;
  std::string hash = ludo::ImpHash(ctx().myPlayerInfo.userId, n);
  // The hash is a relative path: a "/" in it nests the record; empty segments are skipped.
  std::string path = "impH/" + std::to_string(ludo::SeatFlag(local_));
  std::string seg;
  // The added slash flushes the last segment. Example: the hash "ab//c" appends /ab and /c to the
  // path, and the empty segment between them is dropped.
  for (char ch : hash + "/") {
    if (ch == '/') {
      if (!seg.empty()) path += "/" + seg;
      seg.clear();
    } else {
      seg += ch;
    }
  }
  actionRef.Child(path).SetValue(1);
}

void GameScript::ReportIntegrity(int n) {
  MatchContext& c = ctx();
  Log("dice-value check failed at roll " + std::to_string(n) + "; the die is locked");
  if (db::Database* database = app().Find<db::Database>()) {
    db::Json report = {{"uid", c.myPlayerInfo.userId}, {"n", n}, {"c", ColourStr(local_)}, {"t", db::ServerTimestamp()}};
    // The stored parent path may end in slashes; they are cut so that exactly one stands before
    // the room id.
    std::string parent = c.pvtRoomRef;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    database->Ref(parent + "/" + c.gameRoomId).Child("ufm").Push().SetValue(report);
  }
}

void GameScript::RecordOwnRoll(int n, int face) {
  auto& map = dice_roll_map_[local_];
  ludo::AddRecord(map, n, face);
  // Must be false before the update starts. The completion sets it to true, and until then
  // WaitForRecordsStep holds back the next turn.
  diceSent = false;
  db::Json update = db::Json::object();
  // One update carries both forms: the recent rolls as a whole record, and this roll under its own
  // number in the full list.
  update["dRl"] = RecordJson(map);
  update["all/" + std::to_string(n)] = face;
  // The completion runs on a worker, possibly after the screen has ended: it touches
  // nothing but its Life, which hands over to the main thread.
  actionRef.UpdateChildren(update, [life = life(), this](const db::Error&) {
    life.Post([this] {
      diceSent = true;
      RestartConnectivityCheck();
    });
  });
  auto& archive = dice_archive_map_[local_];
  for (const auto& [k, v] : map)
    if (k != ludo::kTimestampKey) archive[k] = v;
}

// Shows the face in selectDiceNumAnimation and schedules what follows. ShowRoll reports whether
// this roll cancels the turn, as a third six does; then no move is offered. Either way the face
// stays in view for 0.7 seconds.
void GameScript::RollDiceAndPrepareForMovement() {
  if (left_) return;
  int face = match_->state().selectDiceNumAnimation;
  bool cancelled = match_->ShowRoll(face);
  PlaySound(sound::kDice);
  scene_.DiceRollButton->interactable = false;
  // A face outside 1 to 6 leaves the pictures as they are instead of hiding all six.
  if (face >= 1 && face <= 6)
    for (int f = 1; f <= 6; ++f) scene_.diceFaces[static_cast<size_t>(f - 1)]->SetVisible(f == face);
  ProcessEvents();
  if (cancelled)
    CancelTurn();
  else
    After("PlayersNotInitialized", 0.7, [this] { PlayersNotInitialized(); });
}

// ---------------------------------------------------------------------------- moves

void GameScript::SendPlayerMove(int player) {
  moveSent = false;
  // Both names are references, so the increment below changes the rules' own counter. With the
  // counter at 4, the move is recorded under 4, the counter becomes 5, and the full list therefore
  // needs counter - 1.
  auto& counter = match_->state().moveCounter[local_];
  auto& map = player_movement_map_[local_];
  ludo::AddRecord(map, counter, player);
  ++counter;
  if (!actionRef.Valid()) return;
  // With the recent moves, the move under its counter in the seat's whole move list (as
  // `all` holds every roll), from which a returning phone rebuilds the board.
  db::Json update = db::Json::object();
  update[std::string(schema::play::kMoves)] = RecordJson(map);
  update[std::string(schema::play::kAllMoves) + "/" + std::to_string(counter - 1)] = player;
  // As for the roll record: the worker-side completion only hands over to the main thread.
  actionRef.UpdateChildren(update, [life = life(), this](const db::Error&) {
    life.Post([this] {
      moveSent = true;
      RestartConnectivityCheck();
    });
  });
}

void GameScript::TokenTapped(TokenId token) {
  if (left_ || !ludo::IsToken(token)) return;
  // Only the local seat's own tokens, on its own turn.
  if (playerTurn() != local_ || ludo::TokenColour(token) != local_) return;
  // Sent before the move is made: moveSent is then already false when the walk ends, and the next
  // turn cannot begin ahead of the record. MoveToken may also pass the turn on, after which the
  // sender would no longer be the seat in turn.
  SendPlayerMove(ludo::TokenNumber(token));
  MoveToken(token);
}

// Makes the recorded move of the seat in turn. The turn clock stops first, because the seat has
// acted.
void GameScript::movePlayer(int playerNumber) {
  shouldAnimateTimerImage = false;
  Colour c = playerTurn();
  if (playerNumber < 1 || playerNumber > 4 || !ludo::IsSeatColour(c)) {
    Log("move record with token " + std::to_string(playerNumber) + " of " + ColourStr(c) + " does nothing");
    return;
  }
  MoveToken(ludo::MakeToken(c, playerNumber));
}

void GameScript::MoveToken(TokenId token) {
  if (left_ || !ludo::IsToken(token)) return;
  // The rules work from blockOf, so it is brought in line with the squares the scene reports
  // before the move is computed.
  SyncBlocksFromTriggers(false);
  ApplyMoveOutcome(match_->MoveOperation(token));
}

void GameScript::ApplyMoveOutcome(const ludo::MoveOutcome& out) {
  // Leaves the highlights and buttons alone, so another token can still be chosen.
  if (out.kind == ludo::MoveOutcome::Kind::Ignored) {
    ProcessEvents();
    return;
  }
  if (ludo::IsToken(out.token)) {
    Colour c = ludo::TokenColour(out.token);
    for (int k = 1; k <= 4; ++k) {
      TokenId t = ludo::MakeToken(c, k);
      scene_.borders[t]->SetVisible(false);
      scene_.buttons[t]->interactable = false;
    }
  }
  switch (out.kind) {
    case ludo::MoveOutcome::Kind::Moved:
    case ludo::MoveOutcome::Kind::Finished: {
      Colour c = ludo::TokenColour(out.token);
      auto list = match_->board().movement(c);
      std::vector<Vec3> path;
      // The path is a slice of the colour's own track. Example: walkFrom 5 and walkCount 3 give
      // entries 5, 6 and 7, or fewer when the track ends sooner.
      for (int i = out.walkFrom; i < out.walkFrom + out.walkCount && i < static_cast<int>(list.size()); ++i)
        path.push_back(BlockPosition(list[static_cast<size_t>(i)]));
      if (out.kind == ludo::MoveOutcome::Kind::Finished) scene_.buttons[out.token]->enabled = false;
      ProcessEvents();
      dismissalAnimation = false;
      StartWalk(tokenNode(out.token), std::move(path), Kind::Move);
      break;
    }
    case ludo::MoveOutcome::Kind::PassedTurn:
      // The rules have already run their own InitializeDice here, so only its result is shown.
      // Calling GameScript::InitializeDice instead would advance the turn a second time.
      ApplyTurnStart(out.next);
      break;
    default:
      ProcessEvents();
      break;
  }
  SyncBoardUI();
}

// Decides from the names whether the user lost this token or made the capture; a capture between
// two other seats counts as neither. The way home is then queued, since one move can capture
// several tokens and only one walk runs at a time.
void GameScript::animatePlayerDismissal(TokenId token, int fromSteps) {
  std::string localLower = Lower(ColourStr(local_));
  if (Lower(tokenNode(token)->name()).find(localLower) != std::string::npos)
    ManageSelfTokenCaptured();
  else if (Lower(ludo::TokenLabel(match_->state().currentPlayerCausingDismissal)).find(localLower) != std::string::npos)
    ManageOpponantTokenCaptured();
  dismissalAnimation = true;
  dismissals_.push_back({token, fromSteps});
  // While another walk is under way the entry waits in the queue; WalkStep takes it up when a
  // capture walk ends.
  if (!positionObserveObj) StartNextDismissal();
}

void GameScript::StartNextDismissal() {
  if (dismissals_.empty()) return;
  Dismissal d = dismissals_.front();
  dismissals_.pop_front();
  // The token goes back along its own track and then to its home place. With fromSteps 3 it passes
  // entries 2, 1 and 0 before home.
  std::vector<Vec3> path = createPath(d.fromSteps, ludo::TokenColour(d.token));
  path.push_back(home_pos_[d.token]);
  PlaySound(sound::kDismissal);
  dismissalAnimation = true;
  StartWalk(tokenNode(d.token), std::move(path), Kind::Capture);
}

void GameScript::WalkStep() {
  auto progress = AdvanceWalk(static_cast<float>(engine().frame_time()), engine().frame_count(),
                              [this] { PlaySound(sound::kPlayer); });
  // The next seat is set up only after the last queued capture has walked home. An ordinary move
  // does not end the turn here: it first waits in WaitForRecordsStep.
  if (progress == Progress::CaptureEnded) {
    if (!dismissals_.empty()) {
      StartNextDismissal();
      return;
    }
    dismissalAnimation = false;
    SetupUIForNextTurn();
  } else if (progress == Progress::MoveEnded) {
    shouldChecksentMoveAndPerformInitDice = true;
  }
}

// Runs each frame after a move's walk until both of this phone's writes have completed, then
// schedules InitializeDice. The flag is cleared before scheduling, so the turn is handed on once.
void GameScript::WaitForRecordsStep() {
  if (!shouldChecksentMoveAndPerformInitDice) return;
  if (moveSent && diceSent) {
    shouldAnimateTimerImage = false;
    scene_.connectionIndicator->SetVisible(false);
    shouldChecksentMoveAndPerformInitDice = false;
    After("performInitDiceAfterFrame", 0.15, [this] { InitializeDice(); });
  } else if (!scene_.connectionIndicator->visible()) {
    // The visibility test above lets this branch run once per wait, so the analytics event is not
    // logged every frame.
    scene_.connectionIndicator->SetVisible(true);
    LogAnalyticsEvent("show_connection_status");
  }
}

// ---------------------------------------------------------------------------- turns

void GameScript::SyncBlocksFromTriggers(bool countMismatches) {
  auto& names = app().State<TokenBlockNames>().colName;
  auto& st = match_->state();
  for (TokenId t = 0; t < ludo::kTokenCount; ++t) {
    // The name reported by the scene's trigger wins over the block held by the rules. The two are
    // compared first, so that differences can be counted and logged.
    BlockId fromTrigger = match_->board().find(names[t]);
    if (fromTrigger != st.blockOf[t]) {
      if (countMismatches) {
        ++block_mismatches_;
        Log("block of " + ludo::TokenName(t) + ": trigger \"" + names[t] +
            "\", rules \"" + std::string(match_->board().name(st.blockOf[t])) + "\"");
      }
      st.blockOf[t] = fromTrigger;
    }
  }
}

// Makes the rules and the scene agree before the rules look for captures. The token count is not
// needed here; the call is made because it also spreads tokens that share the mover's square.
void GameScript::PrepareCaptureCheck(bool countMismatches) {
  SyncBlocksFromTriggers(countMismatches);
  TokenId mover = match_->state().currentPlayerName;
  if (ludo::IsToken(mover)) NumberOfPlayersOnPosition(app().State<TokenBlockNames>().colName[mover]);
}

// Ends a move or a cancelled turn: the rules look for captures and pick who rolls next. It is also
// the way on when the seat in turn has left.
void GameScript::InitializeDice() {
  if (left_) return;
  PrepareCaptureCheck(true);
  ApplyTurnStart(match_->InitializeDice());
}

// After the rules ran InitializeDice (here, or inside a pass of the evaluation or of the
// move operation): its first step, the die ready and no face shown, then what it decided.
void GameScript::ApplyTurnStart(const ludo::TurnStart& ts) {
  scene_.DiceRollButton->interactable = true;
  for (auto* f : scene_.diceFaces) f->SetVisible(false);
  ProcessEvents();
  // With setUp the next turn is ready and is shown now. With captureWalk it has to wait: the clock
  // stands still until the captured tokens are home and WalkStep calls SetupUIForNextTurn.
  if (ts.setUp)
    ApplyTurnUI();
  else if (ts.captureWalk)
    shouldAnimateTimerImage = false;
  SyncBoardUI();
  RecordTurn();
  // No seat in turn means the match is decided. The flag keeps the final board from being logged
  // again if this point is reached once more.
  if (playerTurn() == Colour::None && !final_logged_) {
    final_logged_ = true;
    Log("match decided:\n" + ludo::BoardPicture(*match_));
  }
}

// Does the part of the turn change that was put off during a capture walk: first in the rules,
// then on the screen.
void GameScript::SetupUIForNextTurn() {
  if (left_) return;
  match_->SetupUIForNextTurn();
  ProcessEvents();
  ApplyTurnUI();
  SyncBoardUI();
}

void GameScript::ApplyTurnUI() {
  Colour turn = playerTurn();
  ludo::ColourList inPlay = ludo::SeatsInPlay(match_->state().howManyPlayers);
  // With no seat in turn the frames and clocks stay as they were. Otherwise the full fill is more
  // than a picture: TurnClockStep takes it as the sign to start a new turn's time.
  if (inPlay.contains(turn)) {
    for (Colour c : inPlay) {
      scene_.frames[c]->SetVisible(c == turn);
      scene_.timerImages[c]->SetFill(c == turn ? 1.f : 0.f);
    }
    scene_.diceFrame->SetVisible(turn == local_);
  }
  for (Colour c : inPlay)
    for (int k = 1; k <= 4; ++k) {
      TokenId t = ludo::MakeToken(c, k);
      scene_.buttons[t]->interactable = false;
      scene_.borders[t]->SetVisible(false);
    }
  // A new turn starts with a roll, so the move flag goes off and the roll flag goes on only when
  // another seat has to roll. Own rolls come from the button.
  global_listenPlayerMovement = false;
  global_listenDiceRoll = turn != local_;
  shouldAnimateTimerImage = true;
  if (ludo::IsSeatColour(turn)) timeLapseImage = scene_.timerImages[turn];
}

// Runs 0.7 seconds after a roll was shown and finds which tokens may move with it. It then lights
// those tokens, or shows the next turn when the rules passed this one.
void GameScript::PlayersNotInitialized() {
  if (left_) return;
  scene_.diceFrame->SetVisible(false);
  // Read before the evaluation, which can pass the turn on; the highlights below belong to the
  // seat that rolled.
  Colour c = playerTurn();
  if (!ludo::IsSeatColour(c)) return;
  PrepareCaptureCheck(false);
  ludo::Evaluation ev = match_->EvaluateRoll();
  for (int k = 1; k <= 4; ++k) {
    TokenId t = ludo::MakeToken(c, k);
    // Bit k - 1 stands for token k. A mask of 5 (binary 0101) selects tokens 1 and 3. Other seats'
    // tokens light up too, but TokenTapped ignores taps on them.
    bool sel = (ev.selectable >> (k - 1)) & 1;
    scene_.borders[t]->SetVisible(sel);
    scene_.buttons[t]->interactable = sel;
  }
  if (ev.passed) {
    for (int k = 1; k <= 4; ++k) scene_.buttons[ludo::MakeToken(c, k)]->interactable = false;
    ApplyTurnStart(ev.next);
  } else {
    ProcessEvents();
  }
  // Read again, because a passed roll has already changed the turn. The own seat acts through
  // buttons; for another seat the next record is a move when some token could go, and otherwise a
  // roll.
  Colour turn = playerTurn();
  if (turn == local_) {
    global_listenDiceRoll = false;
    global_listenPlayerMovement = false;
  } else if (ev.selectable != 0) {
    global_listenPlayerMovement = true;
    global_listenDiceRoll = false;
  } else {
    global_listenDiceRoll = true;
    global_listenPlayerMovement = false;
  }
}

void GameScript::CancelTurn() {
  After("CancelTurn", 0.7, [this] { InitializeDice(); });
}

void GameScript::TurnTimeLapsed() { SetNextTurnAfterTimeLapse(); }

// A lapse on the own turn makes this phone leave the match. For another seat it only pushes a
// record to lps; the turn itself does not change here.
void GameScript::SetNextTurnAfterTimeLapse() {
  if (playerTurn() == local_) {
    ShowSelfTimerLapsedUI();
    return;
  }
  if (!game_play_.Valid()) return;
  Colour reported = local_ == Colour::Red ? Colour::Green : Colour::Red;
  game_play_.Child("lps").Push().SetValue(db::Json{{"op", std::string(ludo::SeatCode(reported))}});
}

void GameScript::ShowSelfTimerLapsedUI() {
  if (left_) return;
  // Set before anything else, so a second call or a timer that is still pending does nothing.
  left_ = true;
  MatchContext& c = ctx();
  c.showGameLeftReasonMessage = true;
  c.dbRef = db::DatabaseReference();
  // With the reference cleared, SendPlayerMove and WriteImpH stop at their validity tests instead
  // of writing to the room that was left.
  actionRef = db::DatabaseReference();
  memeRef = db::DatabaseReference();
  PlaySound(sound::kButton);
  c.gameRoomId = "";
  ClearMatchReturn(app());
  engine().SwitchScene("Main Menu");
}

// True when the rules wait for a roll or a move and nothing is under way on the screen: no walk,
// no capture and no wait for stored records. ReplayStep relies on it so that a departure does not
// cut into an animation.
bool GameScript::BoardAtRest() const {
  if (!match_) return false;
  ludo::Phase p = match_->state().phase;
  return (p == ludo::Phase::AwaitRoll || p == ludo::Phase::AwaitMove) && !positionObserveObj && !dismissalAnimation &&
         !shouldChecksentMoveAndPerformInitDice;
}

void GameScript::SeatLeft(Colour c) {
  if (match_) match_->SeatLeft(c);
}

void GameScript::ProcessEvents() {
  // Copied and cleared before handling: a handler may run code that raises new events, which would
  // otherwise change the list during the loop or be cleared unseen.
  std::vector<ludo::Event> events(match_->events().begin(), match_->events().end());
  match_->ClearEvents();
  for (const auto& e : events) {
    switch (e.kind) {
      case ludo::EventKind::WinSound:
        PlaySound(sound::kWin);
        break;
      case ludo::EventKind::PlayerWin:
        ManagePlayerWin(e.colour);
        break;
      case ludo::EventKind::Capture:
        animatePlayerDismissal(e.token, e.value);
        break;
      case ludo::EventKind::SeatGone:
        managePlayerLeavingUI(e.colour);
        break;
      case ludo::EventKind::TurnCancelled:
        Log("three sixes: turn of " + ColourStr(e.colour) + " cancelled at roll " + std::to_string(e.value));
        break;
      default:
        break;
    }
  }
}

// Copies the rules' lasting results to the scene. It only adds: it shows overlays, hides tokens
// and disables buttons but never undoes these, so it can be called after any step. An unset
// picture leaves the present sprite in place.
void GameScript::SyncBoardUI() {
  const auto& st = match_->state();
  for (Colour c : ludo::kSeatColours) {
    ImageView* w = win_screen_[c];
    if (!w) continue;
    const ludo::Overlay& ov = st.overlay[c];
    if (ov.picture != ludo::Picture::Unset) w->sprite = std::string(ludo::PicturePath(ov.picture));
    if (ov.shown) w->node().SetVisible(true);
    if (st.tokensHidden[c])
      for (int k = 1; k <= 4; ++k) tokenNode(ludo::MakeToken(c, k))->SetVisible(false);
  }
  for (TokenId t = 0; t < ludo::kTokenCount; ++t)
    if (st.buttonDisabled[t]) scene_.buttons[t]->enabled = false;
}

TurnSnapshot GameScript::Snapshot() const {
  TurnSnapshot s;
  const auto& st = match_->state();
  s.steps = st.steps;
  s.playerTurn = st.playerTurn;
  s.totalInHouse = st.totalInHouse;
  s.rank = st.rank;
  s.overlays = st.overlay;
  return s;
}

void GameScript::RecordTurn() { turn_history_.push_back(Snapshot()); }

// ---------------------------------------------------------------------------- board helpers

Vec3 GameScript::BlockPosition(BlockId id) const {
  // An unknown block gives the origin, not an error.
  if (id < 0 || static_cast<size_t>(id) >= scene_.blocks.size()) return {};
  return scene_.blocks[static_cast<size_t>(id)]->position();
}

std::array<Vec3, 9> GameScript::getChildPositions(Node& column) const {
  std::array<Vec3, 9> out{};
  auto* box = column.Get<BoxCollider>();
  // Without a collider there is no area to divide, so all nine spots fall on the node's own
  // position.
  if (!box) {
    out.fill(column.position());
    return out;
  }
  Bounds2D b = box->bounds();
  float z = column.position().z;
  auto spots = ludo::StackSpots({b.Min().x, b.Min().y, z}, {b.Max().x, b.Max().y, z});
  for (size_t i = 0; i < 9; ++i) out[i] = ToVec(spots[i]);
  return out;
}

// Counts the tokens on a square and, when there are two or more, also spreads them over its spots
// at 0.6 scale. StackingOrder fixes who takes which spot: the first token found gets
// StackSpotIndex(0), the second StackSpotIndex(1). A single token is neither moved nor resized.
int GameScript::NumberOfPlayersOnPosition(const std::string& currentPosition) {
  const auto& names = app().State<TokenBlockNames>().colName;
  std::vector<TokenId> found;
  for (TokenId t : ludo::StackingOrder())
    if (names[t] == currentPosition) found.push_back(t);
  // Tokens that stand on no square share the name "none"; they are counted but must not be stacked
  // together.
  if (found.size() >= 2 && currentPosition != "none") {
    Node* block = nullptr;
    BlockId id = match_->board().find(currentPosition);
    if (id != kNoBlock) block = scene_.blocks[static_cast<size_t>(id)];
    // A name the board does not know may still belong to a scene node, so that is tried next.
    if (!block) block = engine().Find(currentPosition);
    if (block) {
      auto spots = getChildPositions(*block);
      for (size_t i = 0; i < found.size(); ++i) {
        Node* tok = tokenNode(found[i]);
        tok->SetPosition(spots[static_cast<size_t>(ludo::StackSpotIndex(static_cast<int>(i)))]);
        tok->SetLocalScale({0.6f, 0.6f, 0.6f});
      }
    }
  }
  return static_cast<int>(found.size());
}

// Lists the squares from the token's place back to the start of its track. Example: 3 steps give
// entries 2, 1, 0. Zero steps give an empty path, and a step count beyond the track is cut to its
// length.
std::vector<Vec3> GameScript::createPath(int steps, Colour c) const {
  std::vector<Vec3> out;
  if (!ludo::IsSeatColour(c)) return out;
  auto list = match_->board().movement(c);
  for (int i = std::min(steps, static_cast<int>(list.size())) - 1; i >= 0; --i)
    out.push_back(BlockPosition(list[static_cast<size_t>(i)]));
  return out;
}

// ---------------------------------------------------------------------------- frame loop

bool GameScript::ReplayStep() {
  Colour c = playerTurn();
  if (!ludo::IsSeatColour(c)) return true;
  const auto& st = match_->state();
  // The seat in turn has left: stop listening for its record and hand the turn on (once
  // the board is at rest).
  auto seatLeft = [&](bool& listening) {
    // While something is still moving this returns false without ending the turn, so the test is
    // repeated on later frames until the board is at rest.
    if (!st.playersLeft.contains(c) || !BoardAtRest()) return false;
    listening = false;
    managePlayerLeavingUI(c);
    InitializeDice();
    return true;
  };
  if (global_listenDiceRoll) {
    if (seatLeft(global_listenDiceRoll)) return false;
    if (const int* face = FindRoll(c, st.rollCounter[c])) {
      RestartConnectivityCheck();
      // Cleared before the roll is shown, so that the next frame does not replay it while the die
      // is in view.
      global_listenDiceRoll = false;
      match_->state().selectDiceNumAnimation = *face;
      RollDiceAndPrepareForMovement();
    }
  } else if (global_listenPlayerMovement) {
    if (seatLeft(global_listenPlayerMovement)) return false;
    if (const int* token = FindMove(c, st.moveCounter[c])) {
      RestartConnectivityCheck();
      global_listenPlayerMovement = false;
      int k = *token;
      // The counter moves on before the token does. movePlayer can hand on the turn, and the same
      // record must not be found again afterwards.
      ++match_->state().moveCounter[c];
      movePlayer(k);
    }
  }
  return true;
}

void GameScript::TurnClockStep() {
  if (!shouldAnimateTimerImage || !timeLapseImage) return;
  float constWait = static_cast<float>(ctx().constWait);
  // A completely full picture marks a turn that has just begun. After the first step the fill is
  // below 1 and this no longer applies: with constWait 25 and 10 seconds left it is 0.4.
  if (timeLapseImage->fill() == 1.f) waitTime = constWait;
  if (waitTime > 0) {
    waitTime -= static_cast<float>(engine().frame_time());
    timeLapseImage->SetFill(waitTime / constWait);
    // Another seat's lapse is reported while almost 3 seconds are left, and the flag stops it from
    // being sent every frame. The own seat has until zero, in the branch below.
    if (waitTime < 3 && !checkLeftPrecautionaryCalled && playerTurn() != local_) {
      checkLeftPrecautionaryCalled = true;
      TurnTimeLapsed();
    }
  } else {
    // The clock stays off until ApplyTurnUI starts it for a new turn.
    shouldAnimateTimerImage = false;
    waitTime = constWait;
    timeLapseImage->SetFill(0);
    checkLeftPrecautionaryCalled = false;
    if (playerTurn() == local_) TurnTimeLapsed();
  }
}

void GameScript::OnFrame() {
  if (left_ || !match_) return;
  MatchContext& c = ctx();
  // 1. rooted-device report.
  if (c.isRooted && !reportingroot) {
    reportingroot = true;
    ReportRoot();
  }
  // 2. dice panel place.
  if (app().State<DicePanelState>().hideDicePanel) {
    scene_.diceLocationCenter->SetVisible(true);
    scene_.dicePanel->SetPosition(scene_.diceLocationCenter->position());
    scene_.dicePanel->SetLocalScale({0.7f, 0.7f, 1});
  } else {
    scene_.diceLocationCenter->SetVisible(false);
    scene_.dicePanel->SetPosition(scene_.diceLocationBottom->position());
    scene_.dicePanel->SetLocalScale({1, 1, 1});
  }
  // 3, 4. back key and touch keyboard.
  HandleBackKey();
  // The back key can end the match, so left_ is tested again before the rest of the frame uses the
  // scene; the same holds after the chat panel.
  if (left_) return;
  HandleKeyboard();
  // 5. records stored: no connection sign.
  if (moveSent && diceSent) scene_.connectionIndicator->SetVisible(false);
  // 6. connection display; the indicator pulses while shown.
  UpdateConnectionDisplay();
  // The pulse is started and stopped only when the visibility changes; calling Play every frame
  // would act on a tween that is already running.
  if (auto* pulse = scene_.connectionIndicator->Get<Tween>()) {
    if (scene_.connectionIndicator->visible() && !pulse->running())
      pulse->Play();
    else if (!scene_.connectionIndicator->visible() && pulse->running())
      pulse->Stop();
  }
  // 7. meme list.
  UpdateMemeScroll();
  // 8. token walk; 9. waiting for the stored records.
  WalkStep();
  // Placed after WalkStep, so a walk that ends in this frame has its records checked at once.
  WaitForRecordsStep();
  // 10. chat panel.
  UpdateChatPanel();
  if (left_) return;
  // 11. replay of the seat in turn; 12. turn clock.
  if (playerTurn() == Colour::None) return;
  // False means that the seat in turn had left and InitializeDice has just run, so the clock waits
  // for the next frame.
  if (!ReplayStep()) return;
  // Tested again because replaying a record can decide the match, which leaves no seat for the
  // clock to time.
  if (left_ || playerTurn() == Colour::None) return;
  TurnClockStep();
}

}  // namespace kv::match
