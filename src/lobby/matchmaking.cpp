// Public matchmaking of the lobby: stake payment, the pool counter, the wait list, room
// creation, the seating transaction, the room watcher, the seat timer, the refund of a
// lone player and the hand-over to the match screen.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "lobby/main_menu_script.h"
#include "platform/app.h"
#include "platform/assert.h"
#include "platform/auth/auth_service.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "platform/services/image_loader.h"
#include "platform/text.h"
#include "platform/world.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

using wallet::KvUserBalanceUtility;

namespace {

namespace room_node = schema::room;

// The players member as an array (the store may hand back an array-like object).
Json PlayersArray(const Json& room) {
  // A room without a players member yields an empty array, so callers can take the size or loop
  // without checking first.
  if (!room.is_object() || !room.contains(room_node::kPlayers)) return Json::array();
  const Json& p = room[room_node::kPlayers];
  if (p.is_array()) return p;
  Json out = Json::array();
  if (p.is_object()) {
    std::vector<std::pair<int, Json>> items;
    for (auto it = p.begin(); it != p.end(); ++it) {
      const std::string& k = it.key();
      // One key that is not one to three digits makes the whole object count as having no players.
      // The length limit also keeps std::stoi within the range of int.
      if (k.empty() || k.size() > 3 || !std::all_of(k.begin(), k.end(), ::isdigit)) return Json::array();
      items.emplace_back(std::stoi(k), it.value());
    }
    // Sorted as numbers because text order would put "10" before "2", and the order of this array
    // decides seats and colours. Gaps close up: keys 0 and 2 become places 0 and 1.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [i, v] : items) out.push_back(v);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- pure steps

std::optional<Json> MainMenuScript::RaiseCounter(const Json& current) {
  // Null is handed back unchanged instead of aborting the transaction. If null is also what
  // commits, IncrementMatchMaker finds no counter in the snapshot and ends the search.
  if (current.is_null()) return current;
  if (!current.is_object()) return std::nullopt;
  Json next = current;
  // Every member of the node is raised, not just the counter. A single member that is negative or
  // not a whole number aborts the transaction and leaves the node as it was.
  for (auto it = next.begin(); it != next.end(); ++it) {
    auto v = WholeNumber(it.value());
    if (!v || *v < 0) return std::nullopt;
    // The value is reduced before 1 is added, so a very large stored number cannot overflow and
    // comes back into range. kCounterModulus - 1 wraps to 0, which keeps the result below the
    // modulus as AddPlayerToWaitList asserts.
    it.value() = (*v % kCounterModulus + 1) % kCounterModulus;
  }
  return next;
}

// The room starts with neither players nor a creation time; the seating transaction adds both with
// the first player. The seat count written here is the limit that transaction reads back.
Json MainMenuScript::NewGameRoom(const std::string& roomId, int n) {
  return Json{{room_node::kId, roomId}, {room_node::kSeats, n}, {room_node::kPlay, 0}, {room_node::kStarted, false}};
}

// Records that FromJson rejects are skipped, so an index in the result equals the stored place
// only when every record before it parses.
std::vector<LudoPlayer> MainMenuScript::PlayersOf(const Json& room) {
  std::vector<LudoPlayer> out;
  for (const auto& p : PlayersArray(room)) {
    LudoPlayer rec;
    if (match::FromJson(p, rec)) out.push_back(rec);
  }
  return out;
}

// ---------------------------------------------------------------- 1-2 payment

void MainMenuScript::selectPlayerCount(Button& tapped) { selectPlayerCount(tapped.node().tag()); }

void MainMenuScript::selectPlayerCount(const std::string& tag) {
  // Asked for this early so that the clock offset has time to arrive before the seating handler
  // needs it to judge a room's age.
  getServerTime();
  const bool two = tag == "two_pl";
  const int stake = two ? betAmount_2P : betAmount_4P;
  // One search at a time: a second tap while a stake is being paid or a seat is being
  // looked for would pay a second stake for the same player.
  if (search_active_) {
    Log("play tapped while a search is under way; ignored");
    return;
  }
  auto* wal = KvUserBalanceUtility::Instance(app());
  // This is an early refusal from the balance held locally. Whether the stake was really taken is
  // decided by the wallet's answer in CheckBalanceAndStartPublic.
  if (!wal || wal->depositBalance < stake) {
    Toast("Insufficient Chips Balance");
    return;
  }
  TrackEvent(two ? "two_public_game_request" : "four_public_game_request");
  ShowLoader();
  // Set before the wallet call so that a tap during the wait is already refused. It must be
  // cleared on every way out: a failed payment, EndSearch, the end of a refund, or the start of
  // the match.
  search_active_ = true;
  pending_stake_ = stake;
  // The wallet answers on the main thread.
  if (two)
    wal->UpdateBalanceForGame(-stake, [life = life(), this](bool ok, const std::string& m) {
      if (life.alive()) CheckBalanceAndStartPublic_TwoP(ok, m);
    });
  else
    wal->UpdateBalanceForGame(-stake, [life = life(), this](bool ok, const std::string& m) {
      if (life.alive()) CheckBalanceAndStartPublic_FourP(ok, m);
    });
}

void MainMenuScript::CheckBalanceAndStartPublic_TwoP(bool paid, const std::string& message) {
  CheckBalanceAndStartPublic(paid, message, 2);
}

void MainMenuScript::CheckBalanceAndStartPublic_FourP(bool paid, const std::string& message) {
  CheckBalanceAndStartPublic(paid, message, 4);
}

void MainMenuScript::CheckBalanceAndStartPublic(bool paid, const std::string& message, int playerCount) {
  HideLoader();
  if (!paid) {
    search_active_ = false;
    Toast("Insufficient Chips Balance");
    return;
  }
  // The fee enters the match context only once it has been paid, because EndSearch and
  // performTimerLapsedTaks refund exactly this amount.
  ctx().gameEntryFee = pending_stake_;
  PrepareWaitScreen();
  // On success the wallet's message is the id of the payment. Later refunds pass it back to the
  // wallet, and SeatedInRoom uses it to file the room under that transaction.
  ctx().walletTxnID = message;
  search_tries_ = 0;
  SearchRoomWithPlayerCount(playerCount);
}

void MainMenuScript::PrepareWaitScreen() {
  w_.waitCanvas->SetVisible(true);
  w_.waitStatusText->text = "Waiting for players...";
  w_.startButton->node().SetVisible(false);
  w_.shareButton->node().SetVisible(false);
  w_.exitButton->node().SetVisible(false);
  w_.roomCodeLabel->node().SetVisible(false);
  for (int i = 0; i < 4; ++i) {
    w_.seatImages[i]->SetVisible(false);
    w_.seatNames[i]->text = "";
  }
}

// ---------------------------------------------------------------- 3 counter

void MainMenuScript::SearchRoomWithPlayerCount(int n) {
  KV_ASSERT(n == 2 || n == 4, "public pools have two or four seats");
  if (!reference.Valid()) {
    // The stake is already paid at this point, so even this early failure goes through EndSearch,
    // which asks for it back.
    EndSearch("no database connection");
    return;
  }
  // The fee, payment id, user id and own record are fixed for the whole search. Seating can be
  // entered from a database callback off the main thread, so it reads these copies instead of the
  // context. The fee also names the pool, so counter, wait list and rooms stay under the same
  // path.
  search_fee_ = ctx().gameEntryFee;
  search_tid_ = ctx().walletTxnID;
  search_uid_ = Uid();
  search_record_ = OwnRecord();
  counters_ = &shared();
  IncrementMatchMaker(reference.Child(schema::Join(schema::PoolPath(n, search_fee_), schema::kPoolMatch)), n);
}

void MainMenuScript::IncrementMatchMaker(const db::DatabaseReference& counter, int n) {
  counter.RunTransaction(&MainMenuScript::RaiseCounter, [life = life(), this, n, counters = counters_](
                                                            const db::Error& e, bool committed, const db::DataSnapshot& snap) {
    if (!life.alive()) return;
    if (e || !committed) {
      life.Post([this, why = e ? e.message : std::string("not committed")] {
        EndSearch("counter transaction failed: " + why);
      });
      return;
    }
    // A counter node that was null commits as null and arrives here as a success, so the snapshot
    // has to be checked before its value is used.
    auto c = snap.Value().is_object() && snap.Value().contains(schema::kPoolCounter)
                 ? WholeNumber(snap.Value()[schema::kPoolCounter])
                 : std::nullopt;
    if (!c) {
      life.Post([this] { EndSearch("the pool has no counter"); });
      return;
    }
    counters->RecordCounter(*c);
    // The room id is drawn from the World's generator: main thread.
    life.Post([this, n, c = *c] { AddPlayerToWaitList(n, c); });
  });
}

// ---------------------------------------------------------------- 4 group

void MainMenuScript::AddPlayerToWaitList(int n, int64_t c) {
  KV_ASSERT(n == 2 || n == 4, "public pools have two or four seats");
  // RaiseCounter commits only values below the modulus.
  KV_ASSERT(c >= 0 && c < kCounterModulus, "a counter value out of the counter's range");
  const std::string base = schema::PoolPath(n, search_fee_);
  const std::string waitListPath = schema::Join(base, schema::kPoolWaitList);
  const std::string roomParentPath = schema::Join(base, schema::kPoolRooms);
  // The counter value gives the player a place in a group of n. With n = 4, the value 8 leaves
  // remainder 0 and opens a room under wait key "8"; 9, 10 and 11 leave 1, 2 and 3, and each
  // subtracts its remainder to look up the same key "8".
  const int64_t r = c % n;
  if (r != 0) {
    retrialCtr = 0;
    GetPublicGameRoomIdForWaitKey(std::to_string(c - r), waitListPath, roomParentPath);
    return;
  }
  // 32 lower-case hex digits; from the World's seeded generator so a run repeats.
  std::string roomId;
  {
    static constexpr char kHex[] = "0123456789abcdef";
    auto& rng = app().world().Rng();
    for (int i = 0; i < 32; ++i) roomId += kHex[rng() & 15];
  }
  // The wait-list entry and the room go out in one update, so a player who reads the id can expect
  // the room to be there too.
  Json update{{waitListPath + "/" + std::to_string(c), roomId}, {roomParentPath + "/" + roomId, NewGameRoom(roomId, n)}};
  reference.UpdateChildren(update, [life = life(), this, roomId, roomParentPath](const db::Error& e) {
    if (!life.alive()) return;
    // The engine log and the match context belong to the main thread; the seating goes on
    // from here whatever the outcome of the write.
    life.Post([this, roomId, failure = e ? std::optional<std::string>(e.message) : std::nullopt] {
      if (failure) Log("room creation failed: " + *failure);
      ctx().gameRoomId = roomId;
    });
    // If the write failed, the seating transaction meets a null room and passes it through;
    // SeatedInRoom then finds no own record and ends the search with a refund.
    EnterPublicGameRoomWithId(roomId, roomParentPath);
  });
}

// ---------------------------------------------------------------- 5 wait list

void MainMenuScript::GetPublicGameRoomIdForWaitKey(const std::string& waitKey, const std::string& waitListPath,
                                                   const std::string& roomParentPath) {
  getServerTime();
  reference.Child(waitListPath + "/" + waitKey)
      .GetValue([life = life(), this, waitKey, waitListPath, roomParentPath](const db::Error& e, const db::DataSnapshot& s) {
        if (!life.alive()) return;
        // A read error, a missing entry and an empty string are all treated as "not written yet"
        // and lead to another read.
        if (!e && s.Value().is_string() && !s.Value().get<std::string>().empty()) {
          EnterPublicGameRoomWithId(s.Value().get<std::string>(), roomParentPath);
          return;
        }
        // The waits grow from 0.1 after the first failed read to 0.9 after the ninth, 4.5 in all.
        // The tenth failure makes tries 10 and ends the search.
        int tries = ++retrialCtr;
        if (tries > 9) {
          life.Post([this] { EndSearch("no room id in the wait list after ten reads"); });
          return;
        }
        // The group's first player may still be writing its room: read again shortly,
        // a little later each time (a scheduled call, so from the main thread).
        life.Post([this, tries, waitKey, waitListPath, roomParentPath] {
          After(0.1 * tries, [this, waitKey, waitListPath, roomParentPath] {
            GetPublicGameRoomIdForWaitKey(waitKey, waitListPath, roomParentPath);
          });
        });
      });
}

// ---------------------------------------------------------------- 6 seating

void MainMenuScript::EnterPublicGameRoomWithId(const std::string& roomId, const std::string& roomParentPath) {
  if (roomId.empty()) {
    PostToMain([this] { EndSearch("empty room id"); });
    return;
  }
  PostToMain([this] { shared().isHost = false; });
  // This flag tells the completion callback why the handler gave up: true means this room is
  // unusable and another should be tried. It is shared because both lambdas outlive this call.
  auto retry = std::make_shared<std::atomic<bool>>(false);
  // The handler works on copies and captures no `this`, since it can run on a worker and more than
  // once.
  const LudoPlayer own = search_record_;
  const std::string uid = search_uid_;
  const int waitSeconds = waitTimeSeconds.load();
  const int64_t offsetTime = serverTime.load(), recordedAt = serverTimeRecordedAt.load();
  App* a = &app();
  auto handler = [retry, own, uid, waitSeconds, offsetTime, recordedAt, a](const Json& current) -> std::optional<Json> {
    // Cleared on each run, because an earlier run may have seen older data. A leftover true would
    // make the completion callback abandon a seat that a later run had won.
    retry->store(false);
    if (current.is_null()) return current;
    if (!current.is_object()) {
      retry->store(true);
      return std::nullopt;
    }
    if (current.contains(room_node::kStarted) && current[room_node::kStarted] == Json(true)) {
      retry->store(true);
      return std::nullopt;
    }
    Json room = current;
    Json players = PlayersArray(room);
    // The age check applies only to a room that already has players. The first player to sit down
    // stamps the creation time in the outer else branch, so the waiting period counts from that
    // seat and not from the writing of the room.
    if (room.contains(room_node::kPlayers) && !room[room_node::kPlayers].is_null()) {
      if (room.contains(room_node::kCreatedAt) && room[room_node::kCreatedAt].is_number()) {
        // Milliseconds, a fraction cut off; a creation time out of any clock's range
        // counts as too old.
        const Json& at = room[room_node::kCreatedAt];
        const std::optional<int64_t> createdAt = WholeNumber(at.is_number_float() ? Json(std::trunc(at.get<double>())) : at);
        int64_t age = 0;
        // The server's time now is the device time plus the stored offset. With a wait of 30
        // seconds the limit is 30 * 1000 - 1000 = 29000 ms: a room aged 29000 is still joined, one
        // aged 29001 is not, which keeps newcomers out of its last second. A creation time
        // slightly ahead of the estimate gives a negative age and passes.
        if (!createdAt || __builtin_sub_overflow(a->NowMs() + offsetTime - recordedAt, *createdAt, &age) ||
            age > int64_t(waitSeconds) * 1000 - 1000) {
          retry->store(true);
          return std::nullopt;
        }
      } else if (!room.contains(room_node::kCreatedAt)) {
        room[room_node::kCreatedAt] = db::ServerTimestamp();
      }
    } else {
      room[room_node::kCreatedAt] = db::ServerTimestamp();
    }
    // A repeated transaction finds the own record already seated: nothing to add.
    for (const auto& p : players)
      if (p.is_object() && p.value(schema::player::kUserId, std::string()) == uid) {
        // Committing the room with its players as a plain array lets the completion callback go on
        // to SeatedInRoom just as for a new seat.
        room[room_node::kPlayers] = players;
        return room;
      }
    auto max = room.contains(room_node::kSeats) ? WholeNumber(room[room_node::kSeats]) : std::nullopt;
    // The seat count is checked before it is used as a limit. A room whose count is missing or
    // outside 2 to 4 is given up for another one.
    if (!max || *max < 2 || *max > 4) {
      retry->store(true);
      return std::nullopt;
    }
    if (static_cast<int64_t>(players.size()) < *max) {
      // The record carries the colour of the seat it takes, the colour every phone gives
      // that place when the match starts: no two records of a room name one colour.
      LudoPlayer seat = own;
      // The new record's place is the current length: with two players seated it takes index 2 and
      // the colour ColourAt(2). startClientGame assigns colours by the same index.
      seat.assignedColor = std::string(ludo::ColourText(ludo::ColourAt(static_cast<int>(players.size()))));
      players.push_back(Json::parse(match::ToJson(seat).dump()));
      room[room_node::kPlayers] = players;
      return room;
    }
    retry->store(true);  // room full
    return std::nullopt;
  };
  reference.Child(roomParentPath + "/" + roomId)
      .RunTransaction(handler, [life = life(), this, retry, roomId, roomParentPath](const db::Error& e, bool committed,
                                                                                   const db::DataSnapshot& snap) {
        if (!life.alive()) return;
        // Tested before the error and commit checks, because a handler that gives up also shows as
        // not committed. In the other order a full or expired room would end the search instead of
        // leading to a new try.
        if (retry->load()) {
          // The pool size is recovered from the room path and stored before the posted task raises
          // retryOnMainThread, so the count is ready when that flag is seen.
          nRetrialPlayers = roomParentPath.find(schema::kPoolTwo) != std::string::npos ? 2 : 4;
          life.Post([this] {
            StopWatchingRoom();
            retryOnMainThread = true;
          });
          return;
        }
        if (e || !committed) {
          life.Post([this, why = e ? e.message : std::string("not committed")] {
            EndSearch("seating transaction failed: " + why);
          });
          return;
        }
        life.Post([this, roomId, roomParentPath, room = snap.Value()] { SeatedInRoom(roomId, roomParentPath, room); });
      });
}

// The committed room decides whether the player has a seat, not the mere success of the
// transaction. A null room or one without the own id ends the search and asks for the stake back.
void MainMenuScript::SeatedInRoom(const std::string& roomId, const std::string& roomParentPath, const Json& room) {
  auto players = PlayersOf(room);
  int own = -1;
  for (size_t i = 0; i < players.size(); ++i)
    if (players[i].userId == search_uid_) own = static_cast<int>(i);
  if (own < 0) {
    EndSearch("not seated in room " + roomId);
    return;
  }
  // Makes the next AdvanceSeatTimer call load the full waiting time instead of counting on from an
  // earlier search.
  timerInitialized = false;
  shouldAnimateTimerImage = true;
  ctx().myPlayerInfo = players[own];
  // The room id and its parent path are kept together so that DeductedBalanceReturned can find the
  // room again after the watcher has been dropped.
  ctx().gameRoomId = roomId;
  ctx().publicGamePath = roomParentPath;
  if (!search_tid_.empty())
    reference.Child(schema::TransactionPath(search_tid_)).UpdateChildren(Json{{schema::txn::kRoom, roomId}});
  // An earlier watcher has to go before the reference and handle are overwritten, since both are
  // needed to remove it.
  StopWatchingRoom();
  publicGameStartRef_ = reference.Child(roomParentPath + "/" + roomId);
  watch_handle_ = publicGameStartRef_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    // The watching_ test drops events that still arrive after StopWatchingRoom.
    if (life.alive() && watching_) ObservePublicGameStart(e, s);
  });
  watching_ = true;
  auto max = room.contains(room_node::kSeats) ? WholeNumber(room[room_node::kSeats]) : std::nullopt;
  // The player in the last place starts the match: with 4 seats, index 3 gives 3 + 1 = 4. The
  // others see the change through their own watchers.
  if (max && own + 1 == *max) publicGameStartRef_.Child(room_node::kStarted).SetValue(true);
}

// Does nothing when no room is watched, so callers can use it without checking.
void MainMenuScript::StopWatchingRoom() {
  if (!watching_) return;
  publicGameStartRef_.RemoveListener(watch_handle_);
  watching_ = false;
  publicGameStartRef_ = db::DatabaseReference();
}

// Common exit for a search that fails after payment. It touches widgets and the match context, so
// database callbacks reach it through a post to the main thread.
void MainMenuScript::EndSearch(const std::string& why) {
  Log("public search ended: " + why);
  ++searches_ended_;
  HideLoader();
  shouldAnimateTimerImage = false;
  w_.waitStatusText->text = "Could not find a room. Your chips will be returned.";
  w_.exitButton->node().SetVisible(true);
  search_active_ = false;
  // The stake comes back the way a lone player's does; the server gives it back only
  // while no started room holds this player's seat.
  if (ctx().walletTxnID.empty()) return;
  // A positive amount together with the id of the original payment asks for that stake back. A
  // refusal is only logged, as the player can already leave through the exit button.
  if (auto* wal = KvUserBalanceUtility::Instance(app()))
    wal->UpdateBalanceForGame(
        ctx().gameEntryFee,
        [life = life(), this](bool ok, const std::string&) {
          if (life.alive() && !ok) Log("refund of the stake was not confirmed");
        },
        ctx().walletTxnID);
}

// ---------------------------------------------------------------- 7-8 room watcher

void MainMenuScript::ObservePublicGameStart(const db::Error& error, const db::DataSnapshot& snapshot) {
  if (error) {
    Log("room watcher: " + error.message);
    return;
  }
  // Set before the branch because both startClientGame and updatePlayerView read it.
  ctx().isPublicGame = true;
  const Json& room = snapshot.Value();
  // The latest list is kept because performTimerLapsedTaks uses its size to choose between
  // starting the match and refunding the stake.
  publicRoomPlayers = PlayersOf(room);
  if (room.is_object() && room.contains(room_node::kStarted) && room[room_node::kStarted] == Json(true))
    startClientGame(publicRoomPlayers);
  else
    updatePlayerView(publicRoomPlayers);
}

void MainMenuScript::updatePlayerView(const std::vector<LudoPlayer>& players) {
  HideLoader();
  // An empty list leaves the seats as last drawn instead of blanking them.
  if (players.empty()) return;
  w_.waitCanvas->SetVisible(true);
  if (ctx().isPublicGame) {
    w_.waitWarningText->text =
        canShowMenu
            ? "Do not exit this screen till the timer expires. Deducted balance would be returned after timer expires."
            : "";
    w_.waitStatusText->text = "Looking for players. Please wait...";
    w_.startButton->node().SetVisible(false);
    w_.shareButton->node().SetVisible(false);
    w_.exitButton->node().SetVisible(false);
    w_.roomCodeLabel->enabled = false;
  }
  // All four seats are cleared first, so a list shorter than the previous one leaves no old name
  // or picture behind.
  for (int i = 0; i < 4; ++i) {
    w_.seatImages[i]->SetVisible(false);
    w_.seatNames[i]->text = "";
  }
  // The pot is the fee times the players seated so far, so it grows as they arrive: three players
  // at a fee of 50 show 150.
  w_.winAmountLabel->text = players.size() == 1 ? "-"
                                                : std::string(KvUserBalanceUtility::RUPEE_SYMBOL) +
                                                      std::to_string(players.size() * ctx().gameEntryFee);
  for (size_t i = 0; i < players.size() && i < 4; ++i) {
    w_.seatNames[i]->text = Upper(players[i].userName);
    w_.seatImages[i]->SetVisible(true);
    services::ImageLoader::Of(app()).LoadInto(app(), players[i].userImageUrl, w_.seatPhotos[i],
                                              [life = life()] { return life.alive(); });
  }
}

// ---------------------------------------------------------------- 9 seat timer

void MainMenuScript::AdvanceSeatTimer() {
  // At least 1, because the fill below divides by it.
  const float total = static_cast<float>(std::max(1, waitTimeSeconds.load()));
  if (!timerInitialized.load()) {
    waitTime = total;
    timerInitialized = true;
  }
  if (waitTime > 0) {
    waitTime -= static_cast<float>(engine().frame_time());
    // The overlay shows the share of time left: with 18 of 30 seconds to go the fill is 0.6.
    w_.timerOverlay->SetFill(waitTime / total);
  }
  // A separate test, not an else, so the frame that uses up the time also handles the lapse. The
  // state is reset before performTimerLapsedTaks is called, and the overlay is set to 0 after the
  // frame may have taken it below.
  if (waitTime <= 0) {
    shouldAnimateTimerImage = false;
    timerInitialized = false;
    waitTime = total;
    w_.timerOverlay->SetFill(0);
    performTimerLapsedTaks();
  }
}

void MainMenuScript::performTimerLapsedTaks() {
  // Two players are enough, even in a room for four. Only the started flag is written here; the
  // match itself begins when the watcher reports that change. Several phones may write it, all
  // with the same value.
  if (publicRoomPlayers.size() >= 2) {
    if (watching_) publicGameStartRef_.Child(room_node::kStarted).SetValue(true);
    return;
  }
  ShowLoader();
  if (auto* wal = KvUserBalanceUtility::Instance(app()))
    wal->UpdateBalanceForGame(
        ctx().gameEntryFee,
        [life = life(), this](bool ok, const std::string& m) {
          if (life.alive()) DeductedBalanceReturned(ok, m);
        },
        ctx().walletTxnID);
  TrackEvent("public_game_timerLapse", "player_count", static_cast<int64_t>(publicRoomPlayers.size()));
  // With the watcher gone, a late start event cannot switch to the match while the refund is under
  // way. If the refund is refused, DeductedBalanceReturned reads the room once itself.
  StopWatchingRoom();
}

void MainMenuScript::DeductedBalanceReturned(bool ok, const std::string& message) {
  (void)message;
  const std::string roomPath = ctx().publicGamePath.empty() || ctx().gameRoomId.empty()
                                   ? std::string()
                                   : ctx().publicGamePath + "/" + ctx().gameRoomId;
  if (!ok && !roomPath.empty() && reference.Valid()) {
    // The server keeps a stake only while a started room holds this player's seat: a
    // player who took the last seat as this timer ran out started the room, and the
    // room's start had not reached this phone. The match is played rather than the stake
    // lost with no seat.
    Log("refund of the stake refused; looking at room " + ctx().gameRoomId);
    reference.Child(roomPath).GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
      if (!life.alive()) return;
      life.Post([this, failed = static_cast<bool>(e), room = s.Value()] {
        // A failed read counts as not started. The match is joined only if the room has started
        // and also holds this player; otherwise the retry view appears.
        const bool started = !failed && room.is_object() && room.contains(room_node::kStarted) &&
                             room[room_node::kStarted] == Json(true);
        auto players = PlayersOf(room);
        const bool seated = std::any_of(players.begin(), players.end(),
                                        [this](const LudoPlayer& p) { return p.userId == search_uid_; });
        if (started && seated) {
          ctx().isPublicGame = true;
          publicRoomPlayers = players;
          startClientGame(players);
          return;
        }
        Log("refund of the stake was not confirmed");
        HideLoader();
        w_.retryView->SetVisible(true);
        search_active_ = false;
      });
    });
    return;
  }
  if (!ok) Log("refund of the stake was not confirmed");
  HideLoader();
  w_.retryView->SetVisible(true);
  // Released only after the wallet has answered, so a new stake cannot be paid while the refund of
  // the old one is pending.
  search_active_ = false;
}

// ---------------------------------------------------------------- 10 retry view

void MainMenuScript::RetryAction() {
  // Only closes the waiting views. No new search starts here; that takes another choice of player
  // count, with its own stake.
  TrackEvent("timer_lapse_retry");
  StopWatchingRoom();
  w_.retryView->SetVisible(false);
  w_.waitCanvas->SetVisible(false);
}

void MainMenuScript::InviteFriendsAction() {
  TrackEvent("timer_lapse_invite_friends");
  StopWatchingRoom();
  w_.retryView->SetVisible(false);
  w_.waitCanvas->SetVisible(false);
  engine().OpenBrowser(CreateTelegramRegistrationLink());
}

// ---------------------------------------------------------------- 11 start

void MainMenuScript::startClientGame(const std::vector<LudoPlayer>& players) {
  HideLoader();
  // With fewer than two players nothing is switched, and a watcher that is still running can bring
  // a later, fuller list.
  if (players.size() < 2) return;
  int own = -1;
  // The own seat is looked up by the id fixed at the start of the search; Uid() is used only when
  // that id is empty.
  for (size_t i = 0; i < players.size() && i < 4; ++i)
    if (players[i].userId == search_uid_ || (search_uid_.empty() && players[i].userId == Uid())) own = static_cast<int>(i);
  if (own < 0) {
    Log("startClientGame: the own record is not among the players; not starting");
    return;
  }
  auto& c = ctx();
  // Place in the list decides the slot: 0 red, 1 green, 2 yellow, 3 blue. The colour is set again
  // from the index, overriding the stored one, so phones holding the same list agree on the
  // colours.
  match::LudoPlayer* seats[4] = {&c.redPlayerInfo, &c.greenPlayerInfo, &c.yellowPlayerInfo, &c.bluePlayerInfo};
  const size_t n = std::min<size_t>(players.size(), 4);
  for (size_t i = 0; i < n; ++i) {
    *seats[i] = players[i];
    seats[i]->assignedColor = std::string(ludo::ColourText(ludo::ColourAt(static_cast<int>(i))));
  }
  c.myPlayerInfo = players[own];
  c.myPlayerInfo.assignedColor = std::string(ludo::ColourText(ludo::ColourAt(own)));
  StopWatchingRoom();
  shouldAnimateTimerImage = false;
  if (w_.buttonSound) w_.buttonSound->Play();
  // This is the number actually seated, so a room for four started by the timer with three players
  // gives 3. The tracking event below follows the same number, not the pool.
  c.howManyPlayers = static_cast<int>(n);
  if (c.isPublicGame) {
    if (n == 2) TrackEvent("two_public_game_start");
    else TrackEvent("four_public_game_start", "playerCount", static_cast<int64_t>(n));
  }
  search_active_ = false;
  engine().SwitchScene(kLudoScene);
}

// ---------------------------------------------------------------- 12 server clock

void MainMenuScript::getServerTime() {
  if (!reference.Valid()) return;
  // The device time is taken here, on the main thread, and paired with the offset when it
  // arrives: the estimate is the server's clock at that moment. The continuation only
  // stores the two values (the seating handler reads them on a worker).
  const int64_t askedAt = app().NowMs();
  reference.Child(schema::Join(schema::kServerInfo, schema::info::kServerTimeOffset))
      .GetValue([life = life(), this, askedAt](const db::Error& e, const db::DataSnapshot& s) {
        if (!life.alive()) return;
        // After an error, or a value WholeNumber rejects, the offset is 0 and the device clock
        // stands in for the server's.
        const int64_t offset = e ? 0 : WholeNumber(s.Value()).value_or(0);
        serverTimeRecordedAt = askedAt;
        // Stored as a sum, from which the seating handler subtracts the recorded time again. Asked
        // at 1000 with an offset of 250, this holds 1250; at device time 5000 the handler gets
        // 5000 + 1250 - 1000 = 5250.
        serverTime = offset + askedAt;
      });
}

}  // namespace kv::lobby
