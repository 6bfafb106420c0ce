// The operator console against the real server functions in a World: credits, the rooms
// in play, the replay of a match from the server's archive, and a drain that refuses new
// money requests while the match in play finishes.
#include <string>
#include <vector>

#include "match/core/ludo_picture.h"
#include "server/access_rules.h"
#include "server/operator_console.h"
#include "server/room_key.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

ServerOptions OwnRules() {
  ServerOptions o = TestOptions();
  o.install_rules = false;  // the console's guard goes around them, as in the server process
  return o;
}

// Puts an OperatorConsole beside the test server and runs its commands as text lines. The answers
// arrive through a callback and are collected in answers_, which a later Ask empties.
class ConsoleWorld : public ServerWorld {
 protected:
  ConsoleWorld() : ServerWorld(OwnRules()) {}
  void SetUp() override {
    // The guarded rules are installed before the base set-up runs, so whatever that set-up does
    // already passes through the guard.
    store->SetRules(console.GuardRules(MakeAccessRules()));
    ServerWorld::SetUp();
  }
  // Runs a line; every part of its answer, once the first has come.
  std::vector<std::string> Ask(const std::string& line) {
    // Earlier answers are dropped first, or the wait below would end at once on an old one.
    answers_.clear();
    console.Run(line, [this](const std::string& text) { answers_.push_back(text); });
    // An answer may come only after the server has done its work, so the world is run until
    // something arrives or the limit of 5 is reached. Parts that come later are still added to
    // answers_ but are not in the returned copy.
    world.RunUntil([this] { return !answers_.empty(); }, 5);
    return answers_;
  }
  // Joins the parts into one text for searching. If no answer came in time the text is empty, and
  // a check for any expected part fails.
  std::string AskText(const std::string& line) {
    std::string all;
    for (const auto& a : Ask(line)) all += a;
    return all;
  }
  OperatorConsole console{server, store};
  std::vector<std::string> answers_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One seat index picks both the colour and the phone, giving names such as "RED (ua)" in the form
// the replay prints.
std::string Who(const Match& m, size_t seat) {
  return std::string(ludo::ColourText(ludo::ColourAt(static_cast<int>(seat)))) + " (" + m.seats[seat].phone->uid + ")";
}

TEST_F(ConsoleWorld, CreditAnswersOnceTheServerHasAndBadLinesGetTheirUsage) {
  AddPhone("ua");
  EXPECT_TRUE(Has(AskText("credit ua 50"), "credited 50 to ua, tid ")) << answers_[0];
  EXPECT_EQ(Read("cash_users/ua/d_b"), 50);
  // Lines that cannot be read get the usage text, while a line that reads well but breaks a rule,
  // such as a credit of 0, gets a refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"credit ua", "usage: credit <uid> <chips>"},
      {"credit ua many", "usage: credit <uid> <chips>"},
      {"credit ua 0", "credit refused: "},
      {"ledger", "usage: ledger <uid>"},
      {"replay", "usage: replay <room key, id or path>"},
      {"replay ../../etc", "replay: no room ../../etc in the server's records"},
      {"verify dice x", "usage: verify room|spin <path>"},
      {"frobnicate", "unknown command: frobnicate"},
  };
  // The text after the check is built only when the check fails, and building it runs the line a
  // second time.
  for (const auto& [line, answer] : cases) EXPECT_TRUE(Has(AskText(line), answer)) << line << " -> " << AskText(line);
  // Exactly 50 chips and one entry show that none of the bad lines above moved money.
  EXPECT_TRUE(Has(AskText("ledger ua"), "ledger of ua: chips 50, winnings 0, referral 0, held 0; 1 entries"));
  EXPECT_TRUE(Has(AskText("audit"), "audit: ok"));
}

TEST_F(ConsoleWorld, ReplayShowsWhoWroteWhatTurnByTurnUntilTheWinner) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd01");
  std::string key = RoomKeyOfPath(m.path).value();
  // The third argument cuts the play short, so the first replay sees an undecided match. The later
  // call without it plays the same match to its end.
  Play(m, 7, 6);
  std::string rooms = AskText("rooms");
  EXPECT_TRUE(Has(rooms, "rooms in play: 1\n")) << rooms;
  EXPECT_TRUE(Has(rooms, "  " + key + "  " + m.path + "  stake 10  seats 2  ")) << rooms;
  EXPECT_TRUE(Has(rooms, "players ua ub")) << rooms;

  std::string part = AskText("replay " + key);
  // A replay of an unfinished match lists what was written and then names the record it waits for;
  // it must not announce a winner.
  EXPECT_TRUE(Has(part, "turn 1: " + Who(m, 0) + " wrote roll 1: face ")) << part;
  EXPECT_TRUE(Has(part, "awaiting ")) << part;
  EXPECT_TRUE(Has(part, ", not written\n")) << part;
  EXPECT_FALSE(Has(part, "decided: ")) << part;

  auto sim = Play(m, 7);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  // the room by its key, its path and its bare id: the same replay
  std::string whole = AskText("replay " + key);
  // The three ways to name a room have to give the same text character by character, so the lookup
  // must not leave a trace in the answer.
  EXPECT_EQ(AskText("replay " + m.path), whole);
  EXPECT_EQ(AskText("replay " + m.rid), whole);
  EXPECT_TRUE(Has(whole, "replay of room " + key + " (" + m.path + "): 2 seats, stake 10, 4 tokens to win")) << whole;
  EXPECT_TRUE(Has(whole, "decided: " + Who(m, w) + " won after ")) << whole;
  EXPECT_FALSE(Has(whole, "forfeit")) << whole;
  EXPECT_FALSE(Has(whole, "not checked")) << whole;  // the issued dice were at hand
  EXPECT_TRUE(Has(whole, " wrote move 1: token ")) << whole;
  // one line per record the seats wrote
  size_t records = 0;
  for (const auto& s : m.seats) records += static_cast<size_t>(s.rolls_written + s.moves_written);
  size_t lines = 0;
  // Counts the places where a record is reported. The line for an awaited record says "not
  // written", which does not contain the searched word, so it adds nothing to the count.
  for (size_t at = whole.find(" wrote "); at != std::string::npos; at = whole.find(" wrote ", at + 1)) ++lines;
  EXPECT_EQ(lines, records);
  // the last board is the one the whole archive replays to
  auto rep = ReplayArchive(m.path, 2);
  ASSERT_TRUE(rep && rep->decided);
  // The board is drawn from a fresh match with the same shape, 2 seats and 4 tokens, whose state
  // is replaced by the replayed end. Another shape would not match the picture in the answer.
  ludo::Match end(ludo::MatchConfig{2, 4, {}});
  end.state() = rep->final;
  std::string board = ludo::BoardPicture(end);
  // Compares positions, not just presence: the last board in the text must end exactly where the
  // final "decided: " begins, so nothing may stand between them.
  EXPECT_EQ(whole.rfind(board), whole.rfind("decided: ") - board.size()) << whole;
}

TEST_F(ConsoleWorld, ReplayOfHostileRecordsSaysWhatIsWrongAndNeverThrows) {
  // A well-formed record for two seats. The cases that use it vary only the archive, so what they
  // report comes from the players' records.
  const Json srv = {{"p", "cash_pb/two/10/room/r1"}, {"n", 2}, {"u", {"ua", "ub"}}};
  struct Case {
    Json record, archive;
    std::string expected;
  };
  // The count of seats must be a number, or the replay stops at once. A player list that is not a
  // list is tolerated, and the seat is then shown with a question mark.
  const std::vector<Case> cases = {
      {Json(), Json(), "the record names no seats"},
      {Json{{"n", "two"}}, Json(), "the record names no seats"},
      {Json{{"n", 2}, {"u", "ua"}}, Json(), "awaiting RED (?): roll 1, not written"},
      // no records: the first roll is awaited
      {srv, Json::object(), "awaiting RED (ua): roll 1, not written"},
      // a face no die shows: the seat forfeits; list form, counter 0 and non-canonical keys ignored
      {srv, Json{{"R", {{"r", Json::array({9, 9, 9})}}}, {"G", {{"r", {{"x", 1}, {"01", 2}}}}}}, "forfeit: "},
      // a move record naming a token far beyond 1-4
      {srv, Json{{"R", {{"r", {{"1", 6}}}, {"m", {{"1", 99999999999LL}}}}}}, "turn 1: RED (ua) wrote roll 1: face 6"},
  };
  // ReplayText is called directly, without a store, so values of the wrong type reach it as they
  // are. An exception from it would fail the test.
  for (const auto& c : cases) {
    std::string text = ReplayText("k1", c.record, c.archive, Json());
    EXPECT_TRUE(Has(text, c.expected)) << c.record.dump() << " " << c.archive.dump() << "\n" << text;
  }
  // ones, for ever: every roll passes the turn and the match never ends; the replay is cut
  Json ones = {{"R", {{"r", Json::object()}}}, {"G", {{"r", Json::object()}}}};
  // With 1100 ones for each seat there are 2200 records, more than the 2000 the replay shows. The
  // seats alternate, so turn 2000 is the second seat's roll 1000.
  for (int n = 1; n <= 1100; ++n) {
    ones["R"]["r"][std::to_string(n)] = 1;
    ones["G"]["r"][std::to_string(n)] = 1;
  }
  std::string text = ReplayText("k1", srv, ones, Json());
  EXPECT_TRUE(Has(text, "turn 2000: GREEN (ub) wrote roll 1000: face 1\n")) << text.substr(text.size() - 2000);
  EXPECT_TRUE(Has(text, "stopped: the replay is cut after 2000 records\n")) << text.substr(text.size() - 2000);
}

TEST_F(ConsoleWorld, DrainRefusesNewMoneyRequestsAndReportsOnceTheMatchInPlayIsPaid) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& c = AddPhone("uc", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd02");
  Play(m, 3, 4);

  // The drain's answers go to a vector of their own, because the credit asked for below empties
  // answers_. It must outlive the later ticks: the console keeps this callback and uses it again
  // for the final report.
  std::vector<std::string> drain;
  console.Run("drain", [&drain](const std::string& t) { drain.push_back(t); });
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_EQ(drain[0], "draining: new money requests refused; 0 requests unanswered, 0 records to write, 1 match in play\n");
  EXPECT_TRUE(console.Draining());
  // new money requests are refused at the door: nothing is written, nothing moves
  for (std::string_view q : {schema::queue::kStake, schema::queue::kConvert, schema::queue::kWithdraw,
                             schema::queue::kDeposit, schema::queue::kSpin}) {
    // Each push comes from the third player, who has no part in the match, so the chips checked
    // afterwards can change only if one of these requests gets through.
    std::string key = Push(c, q, {{schema::req::kAmount, -10}, {schema::req::kVersion, 12}});
    world.RunFor(0.3);
    // A null record means that the write itself was turned down. A request refused by the ledger
    // would be there, with an answer in it.
    EXPECT_TRUE(Record(c, q, key).is_null()) << q;
  }
  EXPECT_EQ(Chips(c), 100);
  // the operator's own credit still goes
  EXPECT_TRUE(Has(AskText("credit uc 5"), "credited 5 to uc"));
  // the match in play is finished and paid; then the drain is reported
  console.Tick();
  // A tick while the match is still in play adds no report, so the operator hears once about the
  // start and once about the end.
  EXPECT_EQ(drain.size(), 1u);
  auto sim = Play(m, 3);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  // A win claim must still pass the guard, or the match in play could not be paid and the drain
  // would not finish. It asks for 20, the two stakes of 10.
  std::string claim = Push(winner, schema::queue::kWin, {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, schema::queue::kWin, claim));
  EXPECT_EQ(Record(winner, schema::queue::kWin, claim)["s"], 1);
  // The answer can come before its records are all written, so time is given for the outbox to
  // empty before the pending work is read.
  world.RunFor(0.5);
  EXPECT_TRUE(console.Pending().MoneyDone()) << console.Pending().Text();
  EXPECT_EQ(console.Pending().rooms, 0);
  console.Tick();
  // The final report is sent by the tick, not by the payment, so the server process has to keep
  // ticking while it drains.
  ASSERT_EQ(drain.size(), 2u);
  EXPECT_EQ(drain[1], "drained: nothing in flight\n");
  ExpectReconciled();
}

// The guard alone, around rules that allow everything: what a draining server refuses.
TEST_F(ConsoleWorld, TheDrainGuardRefusesOnlyNewMoneyRequests) {
  // A rule answers with a text: empty allows the access and anything else is the refusal. The
  // inner rule here allows everything, so any refusal comes from the guard.
  auto rules = console.GuardRules([](const db::AccessRequest&, const db::TreeView&) { return std::string(); });
  // The tree holds one request, k1. That is how the guard tells a member added to an existing
  // request from one that starts a new request under k9.
  const Json tree = {{"cash_users", {{"ua", {{"gm_rq", {{"k1", {{"a", -10}}}}}}}}}};
  db::TreeView view(tree);
  using Op = db::AccessRequest::Op;
  struct Case {
    const char* what;
    Op op;
    std::string path;
    Json before, after;
    bool refused;
  };
  // The guard looks at content as well as path. In gm_rq an amount of -10 is a new stake and is
  // refused, while +10 is a give-back and passes. A write higher up is judged by the keys it adds:
  // k1 is in both values, so only k2 counts.
  const std::vector<Case> cases = {
      {"a new stake", Op::kWrite, "cash_users/ua/gm_rq/k2", Json(), {{"a", -10}}, true},
      {"a new withdrawal", Op::kWrite, "cash_users/ua/wd_rq/k2", Json(), {{"a", 100}}, true},
      {"a new spin", Op::kWrite, "cash_users/ua/sp_rq/k2", Json(), {{"c", "x"}}, true},
      {"a table joined", Op::kWrite, "cash_users/ua/enterGm_rq_v2/k2", Json(), {{"t", 1}}, true},
      {"a member of a new record", Op::kWrite, "cash_users/ua/c_rq/k9/a", Json(), 5, true},
      {"a queue set with a new key", Op::kWrite, "cash_users/ua/gm_rq", {{"k1", {{"a", -10}}}},
       {{"k1", {{"a", -10}}}, {"k2", {{"a", -10}}}}, true},
      {"a user node set with a new request", Op::kWrite, "cash_users/ua", {{"gm_rq", {{"k1", 1}}}},
       {{"gm_rq", {{"k1", 1}, {"k2", {{"a", -10}}}}}}, true},
      {"a member of a new stake", Op::kWrite, "cash_users/ua/gm_rq/k9/a", Json(), -10, true},
      {"a stake given back", Op::kWrite, "cash_users/ua/gm_rq/k5", Json(), {{"a", 10}, {"tid", "t1"}}, false},
      {"a table left", Op::kWrite, "cash_users/ua/enterGm_rq_v2/k5", Json(), {{"t", 0}, {"gid", "g"}}, false},
      {"a queue set with a give-back", Op::kWrite, "cash_users/ua/gm_rq", {{"k1", {{"a", -10}}}},
       {{"k1", {{"a", -10}}}, {"k2", {{"a", 10}}}}, false},
      {"a member of a record already there", Op::kWrite, "cash_users/ua/gm_rq/k1/v", Json(), 12, false},
      {"an answered request removed", Op::kWrite, "cash_users/ua/gm_rq/k1", {{"a", -10}}, Json(), false},
      {"a win claim (a match in play ends)", Op::kWrite, "cash_users/ua/w_rq/k3", Json(), {{"a", 20}}, false},
      {"a refund of a stake", Op::kWrite, "cash_users/ua/ref_rq/k3", Json(), {{"a", 10}}, false},
      {"a roll record", Op::kWrite, "cash_pb/two/10/room/r1/game_play/R/all/3", Json(), 4, false},
      {"a read of a queue", Op::kRead, "cash_users/ua/gm_rq", Json(), Json(), false},
  };
  // The same table runs before and after the drain begins, so the guard is also shown to change
  // nothing while it is idle. The idle pass must come first, because nothing here ends a drain.
  for (bool draining : {false, true}) {
    if (draining) console.BeginDrain();
    for (const auto& c : cases) {
      db::AccessRequest req;
      req.op = c.op;
      req.uid = "ua";
      req.path = c.path;
      req.before = c.before;
      req.after = c.after;
      EXPECT_EQ(rules(req, view), draining && c.refused ? kDrainingRefusal : "") << c.what;
    }
  }
}

TEST_F(ConsoleWorld, DrainWaitsForARequestWrittenBeforeIt) {
  Phone& a = AddPhone("ua", 100);
  server.Stop();  // as a server busy elsewhere: the request waits unanswered
  std::string key = Push(a, schema::queue::kStake, {{schema::req::kAmount, -10}, {schema::req::kVersion, 12}});
  world.RunFor(0.3);
  ASSERT_TRUE(Record(a, schema::queue::kStake, key).is_object());
  // The answer to this line is kept as a copy, while later reports go to answers_. No other line
  // may be asked before the end, since that would empty it.
  auto first = Ask("drain");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(Has(first[0], "1 request unanswered")) << first[0];
  console.Tick();
  // The waiting request holds the drain open, so this tick must not add a report.
  EXPECT_EQ(answers_.size(), 1u);
  server.Start();  // its re-scan answers the request written before the drain
  ASSERT_TRUE(Answered(a, schema::queue::kStake, key));
  // The stake is accepted although the drain has begun: the guard acts when a request is written,
  // not when it is answered.
  EXPECT_EQ(Record(a, schema::queue::kStake, key)["s"], 1);
  console.Tick();
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1], "drained: nothing in flight\n");
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
