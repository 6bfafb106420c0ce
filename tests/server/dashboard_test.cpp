// The operator's dashboard: the counters the server functions keep, the snapshot of a real
// server in a World after a match, and the operator key the HTTP answers need.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "server/dashboard.h"
#include "server/metrics.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

// ------------------------------------------------------------------ counters

TEST(ServerMetrics, RequestsAreCountedBySecondWithTheirAnswerTimes) {
  // Times are in milliseconds and t0 falls on a second boundary, so offsets 0 to 999 share one
  // bucket and t0 + 2500 lands two buckets later. The last argument is when the request came in;
  // leaving it out counts the request but adds no answer time.
  ServerMetrics m;
  const int64_t t0 = 1'000'000;  // a whole second
  m.Answered("gm_rq", true, t0 + 10, t0);         // 10 ms
  m.Answered("gm_rq", true, t0 + 900, t0 + 880);  // 20 ms, same second
  m.Answered("wd_rq", true, t0 + 2500, t0 + 2200);  // 300 ms, two seconds later
  m.Answered("w_rq", true, t0 + 2600);            // not timed
  m.Refused("gm_rq", "balance too low", t0 + 2700, t0 + 2660);  // 40 ms

  // Still inside the second that began at t0 + 2000, so index 59 is that second and index 57 is
  // the one starting at t0.
  MetricsSnapshot s = m.Snapshot(t0 + 2999);
  EXPECT_EQ(s.requests_done, 4);
  EXPECT_EQ(s.requests_refused, 1);
  EXPECT_EQ(s.by_queue["gm_rq"].done, 2);
  EXPECT_EQ(s.by_queue["gm_rq"].refused, 1);
  EXPECT_EQ(s.by_queue["wd_rq"].done, 1);
  ASSERT_EQ(s.requests_per_second.size(), 60u);
  // the current second is last; two seconds before it, the first two
  EXPECT_EQ(s.requests_per_second[59], 3);
  EXPECT_EQ(s.requests_per_second[58], 0);
  EXPECT_EQ(s.requests_per_second[57], 2);
  EXPECT_EQ(s.answer_max_per_second[59], 300);
  EXPECT_EQ(s.answer_max_per_second[57], 20);
  // four timed answers: 10, 20, 40, 300 ms
  EXPECT_EQ(s.answer_samples, 4);
  // With four samples in order, the median is the second (20), not a mean of 20 and 40, and the
  // 95th percentile is the fourth (300).
  EXPECT_EQ(s.answer_p50, 20);
  EXPECT_EQ(s.answer_p95, 300);
  EXPECT_EQ(s.answer_max, 300);

  // a minute later the series and the answer times have moved on; the totals stay
  MetricsSnapshot later = m.Snapshot(t0 + 63'000);
  for (int64_t v : later.requests_per_second) EXPECT_EQ(v, 0);
  EXPECT_EQ(later.answer_samples, 0);
  EXPECT_EQ(later.answer_p95, 0);
  EXPECT_EQ(later.requests_done, 4);
}

TEST(ServerMetrics, RefusalsAreKeptNewestFirstBoundedAndCut) {
  ServerMetrics m;
  // Thirty refusals overfill the list, so the two that follow must push out the oldest entries and
  // not be dropped themselves.
  for (int i = 0; i < 30; ++i) m.Refused("gm_rq", "reason " + std::to_string(i), 1000 + i);
  m.Refused("w_rq", std::string(500, 'x'), 2000);
  m.Refused("c_rq", "", 2001);
  MetricsSnapshot s = m.Snapshot(3000);
  // The list holds c_rq, w_rq and then reasons 29 down to 12, which is 2 + 18 = 20 entries. A
  // change to kRefusalsKept therefore also changes the last reason expected below.
  ASSERT_EQ(s.latest_refusals.size(), ServerMetrics::kRefusalsKept);
  EXPECT_EQ(s.latest_refusals[0].queue, "c_rq");
  EXPECT_EQ(s.latest_refusals[0].reason, "no reason given");
  EXPECT_EQ(s.latest_refusals[1].reason.size(), ServerMetrics::kReasonMax);
  EXPECT_EQ(s.latest_refusals[1].t, 2000);
  EXPECT_EQ(s.latest_refusals[2].reason, "reason 29");
  EXPECT_EQ(s.latest_refusals.back().reason, "reason 12");
  // 30 + 1 + 1: the total goes on counting after old entries leave the list.
  EXPECT_EQ(s.requests_refused, 32);
}

TEST(ServerMetrics, MatchesAreCountedByMinuteAndGame) {
  ServerMetrics m;
  const int64_t minute = 60'000;
  m.MatchFinished("ludo", 100 * minute + 5);
  m.MatchFinished("ludo", 100 * minute + 59'999);
  m.MatchFinished("flappy", 102 * minute);
  // This one is also reported after newer matches, so an old time arriving late must not disturb
  // the recent buckets.
  m.MatchFinished("ludo", 60 * minute);  // more than half an hour before: in the totals only
  // The series covers minutes 73 to 102: index 29 is minute 102, index 27 is minute 100 with its
  // two matches, and minute 60 is outside.
  MetricsSnapshot s = m.Snapshot(102 * minute + 10);
  ASSERT_EQ(s.matches_per_minute.size(), 30u);
  EXPECT_EQ(s.matches_per_minute[29], 1);
  EXPECT_EQ(s.matches_per_minute[28], 0);
  EXPECT_EQ(s.matches_per_minute[27], 2);
  int64_t in_series = 0;
  for (int64_t v : s.matches_per_minute) in_series += v;
  EXPECT_EQ(in_series, 3);
  EXPECT_EQ(s.matches_finished, 4);
  EXPECT_EQ(s.matches_by_game["ludo"], 3);
  EXPECT_EQ(s.matches_by_game["flappy"], 1);
}

// ------------------------------------------------------------------ the operator key

const std::string kKey = "operator-key-0123456789abcdef";

// An empty argument leaves the header out altogether instead of sending it empty. Header names are
// stored in lower case here.
http::Request Get(const std::string& path, const std::string& authorization = "", const std::string& cookie = "") {
  http::Request r;
  r.method = "GET";
  r.path = r.target = path;
  if (!authorization.empty()) r.headers["authorization"] = authorization;
  if (!cookie.empty()) r.headers["cookie"] = cookie;
  return r;
}

// Matches the name exactly, case included, and returns the first hit. A missing header and an
// empty one both give "", so a test that a text is absent needs another check that the header is
// there.
std::string HeaderOf(const http::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

TEST(DashboardKey, TheDataAndThePageNeedTheOperatorKey) {
  Dashboard d(kKey);
  // Published before any request, so the word "waiting" can turn up in a refused answer only if
  // the figures leak.
  d.Publish({{"rooms", {{"waiting", 3}}}});
  struct Case {
    const char* what;
    std::string authorization;
    int status;
  };
  // The near misses matter most: one differs only in its last character, one is a prefix of the
  // key and one extends it, so a comparison that stops at the shorter length would fail here.
  const Case cases[] = {
      {"no key", "", 401},
      {"wrong key", "Bearer operator-key-0123456789abcdeX", 401},
      {"the key's first part", "Bearer operator-key", 401},
      {"the key with more after it", "Bearer " + kKey + "0", 401},
      {"not a bearer", "Basic " + kKey, 401},
      {"the key", "Bearer " + kKey, 200},
  };
  for (const auto& c : cases) {
    auto data = d.Handle(Get("/dashboard/data", c.authorization));
    ASSERT_TRUE(data) << c.what;
    EXPECT_EQ(data->status, c.status) << c.what;
    // Compares two booleans: the figures must be present with status 200 and absent with any
    // other.
    EXPECT_EQ(data->body.find("waiting") != std::string::npos, c.status == 200) << c.what;
    EXPECT_EQ(HeaderOf(*data, "Cache-Control"), "no-store") << c.what;
    auto page = d.Handle(Get("/dashboard", c.authorization));
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(page->status, c.status) << c.what;
    // without the key: the key form, which shows no figures
    EXPECT_EQ(page->body, c.status == 200 ? Dashboard::PageHtml() : Dashboard::KeyFormHtml()) << c.what;
  }
  EXPECT_EQ(nlohmann::json::parse(d.Handle(Get("/dashboard/data", "Bearer " + kKey))->body)["rooms"]["waiting"], 3);
  // other paths are not the dashboard's; writes are not answered
  EXPECT_FALSE(d.Handle(Get("/probe")));
  // Sharing the prefix is not enough; an empty result leaves the path to others, while unknown
  // paths below /dashboard/ get a 404 from the dashboard itself.
  EXPECT_FALSE(d.Handle(Get("/dashboardx")));
  http::Request post = Get("/dashboard/data", "Bearer " + kKey);
  post.method = "POST";
  EXPECT_EQ(d.Handle(post)->status, 405);
  EXPECT_EQ(d.Handle(Get("/dashboard/other", "Bearer " + kKey))->status, 404);
}

TEST(DashboardKey, WithoutAKeyEveryoneIsRefused) {
  Dashboard d("");
  // The bare "Bearer " is the case to keep: a plain comparison against the prefix plus the key
  // would accept it when no key is set.
  for (const std::string& auth : {std::string(""), std::string("Bearer "), std::string("Bearer x")}) {
    EXPECT_EQ(d.Handle(Get("/dashboard/data", auth))->status, 401) << auth;
    EXPECT_EQ(d.Handle(Get("/dashboard", auth))->status, 401) << auth;
  }
}

TEST(DashboardKey, ASessionOpenedWithTheKeyLastsUntilItExpires) {
  int64_t now = 0;
  // The clock is captured by reference, so assigning to now moves the dashboard's time without
  // waiting.
  Dashboard d(kKey, [&now] { return now; });
  http::Request open = Get("/dashboard/session", "Bearer wrong-key-0123456789");
  open.method = "POST";
  EXPECT_EQ(d.Handle(open)->status, 401);
  open.headers["authorization"] = "Bearer " + kKey;
  auto answer = d.Handle(open);
  ASSERT_EQ(answer->status, 204);
  std::string cookie = HeaderOf(*answer, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(kKey), std::string::npos) << "the key itself is never the cookie";
  // Keeps only name=value, the part a browser sends back; the attributes after the first semicolon
  // stay behind.
  std::string pair = cookie.substr(0, cookie.find(';'));
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  ASSERT_EQ(pair.rfind("kv_dash=", 0), 0u) << cookie;

  // The session cookie has to be found among others, not just when it is the whole header.
  EXPECT_EQ(d.Handle(Get("/dashboard/data", "", "theme=dark; " + pair))->status, 200);
  EXPECT_EQ(d.Handle(Get("/dashboard", "", pair))->status, 200);
  EXPECT_EQ(d.Handle(Get("/dashboard/data", "", pair + "0"))->status, 401);
  EXPECT_EQ(d.Handle(Get("/dashboard/data", "", "kv_dash="))->status, 401);
  // a GET does not open a session
  EXPECT_EQ(d.Handle(Get("/dashboard/session", "Bearer " + kKey))->status, 405);

  // The session was opened at time 0, so this is one millisecond past its lifetime.
  now = Dashboard::kSessionMs + 1;
  EXPECT_EQ(d.Handle(Get("/dashboard/data", "", pair))->status, 401);
}

TEST(DashboardKey, OnlyAnswersToTheKeyCountAsWatching) {
  int64_t now = 1000;
  Dashboard d(kKey, [&now] { return now; });
  EXPECT_FALSE(d.Watched());
  d.Handle(Get("/dashboard/data", "Bearer wrong-key-0123456789"));
  d.Handle(Get("/dashboard"));
  EXPECT_FALSE(d.Watched());
  d.Handle(Get("/dashboard/data", "Bearer " + kKey));
  EXPECT_TRUE(d.Watched());
  // The limit is inclusive: exactly kWatchMs after the last answer still counts as watched, and
  // one millisecond more does not.
  now += Dashboard::kWatchMs;
  EXPECT_TRUE(d.Watched());
  now += 1;
  EXPECT_FALSE(d.Watched());
}

TEST(DashboardKey, ThePagesAllowOnlyTheirOwnScriptAndNoOutsideAddress) {
  Dashboard d(kKey);
  // Runs once for the key form and once for the full page, since both are served with a policy.
  for (const std::string& auth : {std::string(""), "Bearer " + kKey}) {
    auto page = d.Handle(Get("/dashboard", auth));
    std::string csp = HeaderOf(*page, "Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
    // styles may be inline; scripts only by their digest
    EXPECT_NE(csp.find("style-src 'unsafe-inline'"), std::string::npos) << csp;
    // First and last position being equal means the phrase occurs once, and the check above places
    // that one in style-src, so script-src cannot contain it.
    EXPECT_EQ(csp.find("unsafe-inline"), csp.rfind("unsafe-inline")) << csp;
    EXPECT_EQ(page->body.find("http://"), std::string::npos);
    EXPECT_EQ(page->body.find("https://"), std::string::npos);
    EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  }
}

TEST(DashboardKey, TheKeyComesFromAFile) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/kv_dash_key_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string good = std::string(dir) + "/good", short_key = std::string(dir) + "/short";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The spaces and newline around the key must be trimmed for the comparison below to hold.
  std::ofstream(good) << "  " << kKey << "\n";
  std::ofstream(short_key) << "short\n";
  std::string why;
  EXPECT_EQ(Dashboard::KeyFromFile(good, &why), kKey);
  EXPECT_FALSE(Dashboard::KeyFromFile(short_key, &why));
  EXPECT_NE(why.find("shorter than 16"), std::string::npos) << why;
  EXPECT_FALSE(Dashboard::KeyFromFile(std::string(dir) + "/missing", &why));
  EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(good.c_str());
  std::remove(short_key.c_str());
  ::rmdir(dir);
}

// ------------------------------------------------------------------ a real server

class DashboardWorld : public ServerWorld {
 protected:
  // Built anew on each call from the server, the store and the world's simulated clock, so it
  // shows only what the world has already run.
  Json Snapshot() { return DashboardSnapshot(server, *store, world.NowMs()); }
};

TEST_F(DashboardWorld, AMatchPlayedAndPaidShowsInTheSnapshot) {
  // The references are held while more phones are added, so AddPhone must not move the earlier
  // ones.
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& poor = AddPhone("uc", 5);
  // PayStake gives an empty string for a refused stake; this is the one gm_rq refusal counted
  // below.
  EXPECT_EQ(PayStake(poor, 10), "");  // refused: 5 chips for a stake of 10

  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd02");
  Json mid = Snapshot();
  EXPECT_EQ(mid["rooms"]["in_play"], 1);
  EXPECT_EQ(mid["matches"]["finished"], 0);

  auto sim = Play(m, 7);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  // 1 - w picks the other seat only because the match has two.
  Phone& loser = *m.seats[1 - w].phone;
  // The loser claims the full pot of two stakes of 10, and does so before the winner, while the
  // room is still unpaid. It must be refused without spoiling the winner's later claim.
  std::string forged = Push(loser, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  // Answered says only that a reply came, not that the claim was accepted; the done and refused
  // counts below tell the two claims apart.
  ASSERT_TRUE(Answered(loser, "w_rq", forged));
  m.seats[w].phone->db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  world.RunFor(0.5);

  Json s = Snapshot();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["rooms"]["in_play"], 0);
  EXPECT_EQ(s["rooms"]["won"], 1);
  EXPECT_EQ(s["matches"]["finished"], 1);
  EXPECT_EQ(s["matches"]["by_game"]["ludo"], 1);
  // Holds because the match finished in the same simulated minute as the snapshot; a longer run in
  // between could move it to an earlier index.
  EXPECT_EQ(s["matches"]["per_minute"].back(), 1);
  // two stakes done and one refused; the forged claim refused, the winner's done
  const Json& q = s["requests"]["by_queue"];
  EXPECT_EQ(q["gm_rq"]["done"], 2);
  EXPECT_EQ(q["gm_rq"]["refused"], 1);
  EXPECT_EQ(q["w_rq"]["done"], 1);
  EXPECT_EQ(q["w_rq"]["refused"], 1);
  EXPECT_EQ(s["requests"]["done"], 3);
  EXPECT_EQ(s["requests"]["refused"], 2);
  ASSERT_EQ(s["refusals"].size(), 2u);
  // Newest first: the forged claim came after the refused stake, so it is at index 0.
  EXPECT_EQ(s["refusals"][0]["queue"], "w_rq");
  EXPECT_NE(s["refusals"][0]["reason"].get<std::string>().find("but the replay's winner is"), std::string::npos)
      << s["refusals"];
  EXPECT_EQ(s["refusals"][1]["queue"], "gm_rq");
  // the books: 300 credited, one fee of 2 kept, nothing held; the tree agrees
  EXPECT_EQ(s["ledger"]["ok"], true) << s["ledger"];
  // 100 + 100 + 5 chips for the three phones. Stakes and winnings only move chips between users,
  // so the users' total is 205 less the fee of 2, which is 203.
  EXPECT_EQ(s["ledger"]["credits"], 205);
  EXPECT_EQ(s["ledger"]["fees"], 2);
  EXPECT_EQ(s["ledger"]["held"], 0);
  EXPECT_EQ(s["ledger"]["users_total"], 203);
  EXPECT_EQ(s["reconcile"]["ok"], true) << s["reconcile"];
  EXPECT_EQ(s["reconcile"]["problem_count"], 0);

  // what /dashboard/data answers is the snapshot published, for the key only
  Dashboard d(kKey);
  d.Publish(s);
  auto answer = d.Handle(Get("/dashboard/data", "Bearer " + kKey));
  EXPECT_EQ(Json::parse(answer->body), s);
  ExpectReconciled();
}

TEST_F(DashboardWorld, ASeatedRoomNotStartedIsWaiting) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd03", false, false);
  Json s = Snapshot();
  EXPECT_EQ(s["rooms"]["waiting"], 1) << s["rooms"];
  // A public room is counted in both waiting and waiting_public, so the two must not be added
  // together.
  EXPECT_EQ(s["rooms"]["waiting_public"], 1);
  EXPECT_EQ(s["rooms"]["in_play"], 0);
}

TEST_F(DashboardWorld, TheCountersOutliveARestartOfTheServerFunctions) {
  Phone& a = AddPhone("ua", 100);
  ASSERT_NE(PayStake(a, 10), "");
  server.Restart();
  // Gives the restarted functions simulated time to run before the next stake is sent.
  world.RunFor(0.3);
  ASSERT_NE(PayStake(a, 10), "");
  // One stake from before the restart and one from after it; counters reset by Restart would show
  // 1.
  EXPECT_EQ(Snapshot()["requests"]["by_queue"]["gm_rq"]["done"], 2);
}

}  // namespace
}  // namespace kv::server::testing
