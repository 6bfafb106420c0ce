// GameScript's way back into a match in play (see match/match_return.h): the board
// rebuilt from the room's records, and the records missed while the connection was down.
#include <algorithm>
#include <cmath>

#include "match/core/ludo_sim.h"
#include "match/game_script.h"
#include "match/match_return.h"
#include "match/token_trigger_script.h"
#include "platform/app.h"
#include "platform/schema.h"

namespace kv::match {

namespace play = schema::play;

namespace {

// The result points into j, so j must outlive it. A non-object or a missing key gives null, which
// lets callers probe a malformed room node without checks of their own.
const db::Json* Member(const db::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The value is dumped back to text because ParseRecordMap takes JSON text, as CatchUp feeds it. A
// missing key and an unreadable map both come back as an empty map, so the caller cannot tell them
// apart.
ludo::RecordMap Records(const db::Json& seat, std::string_view key) {
  const db::Json* v = Member(seat, key);
  if (!v) return {};
  auto parsed = ludo::ParseRecordMap(v->dump());
  return parsed ? std::move(*parsed) : ludo::RecordMap{};
}

// The server time a record map was last written ("-1"), 0 when it has none.
int64_t WrittenAt(const db::Json& seat, std::string_view key) {
  // A "-1" entry that is not an integer counts as 0, which drops out of the maximum taken in
  // ResumeFromRoom.
  const db::Json* v = Member(seat, key);
  if (!v || !v->is_object()) return 0;
  auto it = v->find("-1");
  return it != v->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Faces no die shows are never replayed (as HandleDiceRoll drops them).
void DropBadFaces(ludo::RecordMap& m) {
  // erase returns the following iterator, so an entry is either erased or stepped over, never
  // both.
  for (auto it = m.begin(); it != m.end();) it = it->second < 1 || it->second > 6 ? m.erase(it) : std::next(it);
}

}  // namespace

// The order matters: records are merged and replayed first, the resulting state is adopted next,
// and the tokens, turn display and clock are then drawn from that state. A match already decided
// leaves before the rules state is touched.
void GameScript::ResumeFromRoom() {
  MatchContext& c = ctx();
  // The flag is cleared and the room moved out of the context, so one return consumes them once.
  c.resumeMatch = false;
  const db::Json room = std::move(c.resumeRoom);
  c.resumeRoom = db::Json();
  const db::Json* playPtr = Member(room, schema::room::kPlay);
  const db::Json play = playPtr ? *playPtr : db::Json::object();
  auto& st0 = match_->state();

  ludo::ReplayInput in;
  in.howManyPlayers = st0.howManyPlayers;
  in.tokenReqToWin = st0.tokenReqToWin;
  in.forfeitBrokenRecords = true;
  int64_t lastWrite = 0;
  for (Colour col : ludo::SeatsInPlay(st0.howManyPlayers)) {
    const db::Json* seatPtr = Member(play, ludo::SeatCode(col));
    // A seat without a node hands the replay no records and keeps its maps as they were.
    if (!seatPtr) continue;
    const db::Json& seat = *seatPtr;
    ludo::RecordMap all = Records(seat, play::kAllRolls);
    ludo::RecordMap recentRolls = Records(seat, play::kRolls);
    ludo::RecordMap recentMoves = Records(seat, play::kMoves);
    ludo::RecordMap allMoves = Records(seat, play::kAllMoves);
    // Every roll is under `all` too; the recent records complete what a list may lack.
    ludo::MergeRecords(all, recentRolls);
    ludo::MergeRecords(allMoves, recentMoves);
    in.seats[col].rolls = all;
    in.seats[col].moves = allMoves;
    // Filtering affects just the other seats' recent rolls. The replay input and the archive keep
    // the faces as recorded.
    if (col != local_) DropBadFaces(recentRolls);
    dice_roll_map_[col] = recentRolls;
    player_movement_map_[col] = recentMoves;
    dice_archive_map_[col] = all;
    // Seeding the catch-up maps with the full lists lets FindRoll and FindMove answer older
    // counters without a database read.
    catch_up_rolls_[col] = all;
    catch_up_moves_[col] = allMoves;
    lastWrite = std::max({lastWrite, WrittenAt(seat, play::kRolls), WrittenAt(seat, play::kMoves)});
  }
  std::vector<Colour> departed;
  // The list may arrive as an object or an array; iterating either yields its values. Entries that
  // are not strings or do not name a seat colour are skipped.
  if (const db::Json* gone = Member(play, play::kDepartures); gone && (gone->is_object() || gone->is_array()))
    for (const auto& g : *gone)
      if (g.is_string())
        if (auto col = ludo::ParseColour(g.get<std::string>()); col && ludo::IsSeatColour(*col)) departed.push_back(*col);
  in.departed = departed;

  ludo::ReplayResult res = ludo::ReplayMatch(in);
  if (res.issue) Log("resume: replay stopped: " + res.issue->what);
  for (const auto& f : res.forfeits) Log("resume: " + f.what);
  if (res.decided) {
    Log("resume: the match was decided while the phone was away");
    ShowSelfTimerLapsedUI();
    return;
  }

  // The replay ran every seat's finishing-number rule; on this phone only the own seat's.
  ludo::MatchState st = res.final;
  // A new match with the same settings supplies the starting finishing-rule values for the other
  // seats, while the local seat keeps what the replay produced.
  ludo::Match fresh(ludo::MatchConfig{st.howManyPlayers, st.tokenReqToWin, {}});
  for (Colour col : ludo::kSeatColours) {
    if (col == local_) continue;
    st.finishRule[col] = fresh.state().finishRule[col];
    st.finishImposeNumber[col] = fresh.state().finishImposeNumber[col];
    st.finishImposeShadow[col] = fresh.state().finishImposeShadow[col];
    st.finishImposeCount[col] = fresh.state().finishImposeCount[col];
    st.integrityLock[col] = false;
  }
  match_->state() = st;
  match_->ClearEvents();
  // The departure list as the other phones have applied it.
  for (Colour col : departed) SeatLeft(col);
  Log("resume: " + std::to_string(res.rollsReplayed) + " rolls and " + std::to_string(res.movesReplayed) +
      " moves replayed; " + std::string(ludo::ColourText(playerTurn())) + " in turn");

  PlaceTokensFromRules();
  SyncBoardUI();
  for (Colour col : ludo::kSeatColours)
    if (match_->state().tokensHidden[col] && ludo::SeatsInPlay(st.howManyPlayers).contains(col))
      managePlayerLeavingUI(col);

  // The turn as it stands.
  Colour turn = playerTurn();
  ApplyTurnUI();
  // This is the look of a turn still awaiting its roll; the branch below overrides it when the
  // roll has already been made.
  for (auto* f : scene_.diceFaces) f->SetVisible(false);
  scene_.DiceRollButton->interactable = true;
  if (match_->state().phase == ludo::Phase::AwaitMove && ludo::IsSeatColour(turn)) {
    int face = match_->state().selectDiceNumAnimation;
    // Face 4, for example, shows diceFaces[3] and hides the other five.
    if (face >= 1 && face <= 6)
      for (int f = 1; f <= 6; ++f) scene_.diceFaces[static_cast<size_t>(f - 1)]->SetVisible(f == face);
    scene_.DiceRollButton->interactable = false;
    scene_.diceFrame->SetVisible(false);
    for (int k = 1; k <= 4; ++k) {
      ludo::TokenId t = ludo::MakeToken(turn, k);
      bool sel = match_->state().selectable[t];
      scene_.borders[t]->SetVisible(sel);
      // The borders show the choice of whichever seat is in turn, but a token can be tapped only
      // when that seat is the local one.
      scene_.buttons[t]->interactable = sel && turn == local_;
    }
    global_listenDiceRoll = false;
    global_listenPlayerMovement = turn != local_;
  }

  // The clock: from the newest record's time, the moment the server functions count a
  // turn's limit from, so the returning phone and the room agree on what is left.
  float constWait = static_cast<float>(c.constWait);
  // With a limit of 30 s and a newest record 12000 ms older than the room read, 18 s are left and
  // the image fills to 0.6. A record stamped later than the read is capped at the full limit.
  // Without a stamp, waitTime stays as it was.
  if (lastWrite > 0 && c.resumeReadMs > 0 && timeLapseImage) {
    float left = constWait - static_cast<float>(c.resumeReadMs - lastWrite) / 1000.f;
    // Another seat's running-out turn is still reported once (below 3 s).
    if (turn != local_) left = std::max(left, 0.05f);
    waitTime = std::min(left, constWait);
    timeLapseImage->SetFill(std::clamp(waitTime / constWait, 0.f, 0.999f));
    Log("resume: " + std::to_string(static_cast<int>(std::lround(std::max(waitTime, 0.f)))) + " s left in the turn");
  }
  RecordTurn();
  FetchDiceUpTo(match_->state().rollCounter[local_]);
}

void GameScript::PlaceTokensFromRules() {
  auto& names = app().State<TokenBlockNames>().colName;
  const auto& st = match_->state();
  // Each occupied block is listed once and spread after the loop, when all tokens have been named
  // and placed. Tokens at home are left out.
  std::vector<std::string> occupied;
  for (ludo::TokenId t = 0; t < ludo::kTokenCount; ++t) {
    names[t] = std::string(match_->board().name(st.blockOf[t]));
    Node* tok = tokenNode(t);
    // Stacking shrinks tokens to 0.6, so the scale is reset before the stacks are spread again.
    tok->SetLocalScale({1, 1, 1});
    int s = st.steps[t];
    auto list = match_->board().movement(ludo::TokenColour(t));
    // Step 1 is list[0], hence the s - 1 below. Step 0, or a count beyond the list, puts the token
    // at its home position.
    if (s <= 0 || s > static_cast<int>(list.size())) {
      tok->SetPosition(home_pos_[t]);
      continue;
    }
    tok->SetPosition(BlockPosition(list[static_cast<size_t>(s - 1)]));
    if (std::find(occupied.begin(), occupied.end(), names[t]) == occupied.end()) occupied.push_back(names[t]);
  }
  // Stacks spread over their blocks as the last walk onto them left them.
  for (const auto& name : occupied) NumberOfPlayersOnPosition(name);
}

void GameScript::FetchDiceUpTo(int n) {
  if (!dice_) return;
  // The routine captures both by value and is mutable, so they carry over from one step to the
  // next.
  size_t before = 0;
  bool asked = false;
  RunRoutine([this, n, before, asked]() mutable -> Wait {
    if (left_ || !dice_) return RoutineDone();
    // A read that added nothing marks the end of the list; without this test the routine would go
    // on asking forever.
    if (asked && dice_->Size() == before) {
      Log("resume: dice list ends at " + std::to_string(before) + " faces");
      return RoutineDone();
    }
    // For n = 12 the reading stops once at least 13 faces are held.
    if (static_cast<int>(dice_->Size()) > n) return RoutineDone();
    before = dice_->Size();
    asked = true;
    return WaitTask(ReadDR());
  });
}

// ---------------------------------------------------------------------------- catch-up

const int* GameScript::FindRoll(Colour c, int n) {
  // The returned pointer aims at a map entry, so use it before the maps change.
  auto& recent = dice_roll_map_[c];
  if (auto it = recent.find(n); it != recent.end()) return &it->second;
  auto& more = catch_up_rolls_[c];
  // This map may hold unfiltered faces, so the range is checked here and a bad face counts as not
  // found.
  if (auto it = more.find(n); it != more.end() && it->second >= 1 && it->second <= 6) return &it->second;
  // If n is 7 and the recent records end at 12, roll 7 was missed and is fetched. If they end at
  // 6, it has not arrived yet and null simply means ask again.
  if (!recent.empty() && recent.rbegin()->first > n) CatchUp(c, true);
  return nullptr;
}

const int* GameScript::FindMove(Colour c, int n) {
  // Same lookup order as FindRoll, but move values are returned without a range check.
  auto& recent = player_movement_map_[c];
  if (auto it = recent.find(n); it != recent.end()) return &it->second;
  auto& more = catch_up_moves_[c];
  if (auto it = more.find(n); it != more.end()) return &it->second;
  if (!recent.empty() && recent.rbegin()->first > n) CatchUp(c, false);
  return nullptr;
}

void GameScript::CatchUp(Colour c, bool rolls) {
  bool& running = rolls ? catch_up_rolls_running_[c] : catch_up_moves_running_[c];
  // The frame loop may ask repeatedly while a read is under way; the flag keeps it to one read per
  // seat and kind.
  if (running || !game_play_.Valid()) return;
  running = true;
  std::string key(rolls ? play::kAllRolls : play::kAllMoves);
  Log("catching up with the " + std::string(rolls ? "rolls" : "moves") + " of " +
      std::string(ludo::ColourText(c)) + " missed meanwhile");
  game_play_.Child(ludo::SeatCode(c)).Child(key).GetValue(
      [life = life(), this, c, rolls](const db::Error& err, const db::DataSnapshot& snap) {
        std::optional<ludo::RecordMap> parsed;
        if (!err && snap.Exists()) parsed = ludo::ParseRecordMap(snap.GetRawJsonValue());
        // The maps are changed in the posted step, not in the read's callback. The running flag is
        // cleared there even when nothing could be parsed, so a later lookup can start another
        // read.
        life.Post([this, c, rolls, parsed = std::move(parsed)] {
          (rolls ? catch_up_rolls_running_[c] : catch_up_moves_running_[c]) = false;
          if (!parsed) return;
          ludo::MergeRecords(rolls ? catch_up_rolls_[c] : catch_up_moves_[c], *parsed);
          if (rolls) ludo::MergeRecords(dice_archive_map_[c], *parsed);
        });
      });
}

}  // namespace kv::match
