/*
 * Answers the operator's dashboard requests over HTTP and builds the JSON snapshot they show. The
 * operator key opens a session, after which either the key or the session cookie admits a GET. A
 * data request does no counting of its own: it returns the text last handed to Publish, while
 * DashboardSnapshot gathers the figures from the store, the metrics and the ledger. Watched tells
 * whether an admitted GET came recently. Sessions, snapshot text and the time of that GET share
 * one mutex.
 */
#include "server/dashboard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/db/embedded.h"
#include "platform/schema.h"
#include "server/ledger/ledger_store.h"
#include "server/room_status.h"
#include "server/server_functions.h"

namespace kv::server {

namespace {

using Json = nlohmann::json;
constexpr const char* kCookie = "kv_dash";

// Returns the 32 raw digest bytes, not hex; Base64 and the digest comparisons rely on that.
std::string Sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For a 32-byte digest the
  // buffer is 4 * 11 + 1 = 45 bytes, and the resize to the returned 44 cuts the zero off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  // Both positions are inclusive, hence the + 1: for " ab" the first is 1 and the last is 2, which
  // gives a length of 2.
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The script of a page, between its one <script> and </script>.
std::string ScriptOf(const std::string& html) {
  // The browser hashes the exact text between the tags, so nothing is trimmed here. Only a bare
  // <script> tag is found; one with attributes yields an empty string, whose hash would not admit
  // the page's script.
  size_t a = html.find("<script>");
  size_t b = html.find("</script>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return html.substr(a + 8, b - a - 8);
}

// Headers of every dashboard answer; pages also allow their own script and nothing else
// (no address outside this server, no frames).
void AddHeaders(http::Response& r, const std::string* page) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // JSON answers pass null and end here; the headers below concern only a document that a browser
  // renders.
  if (!page) return;
  r.headers.emplace_back("X-Frame-Options", "DENY");
  // The hash is taken from the very page being sent, so a change to its script needs no change
  // here. Inline styles are allowed without a hash, and connect-src 'self' lets the script fetch
  // from this server.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'sha256-" + Base64(Sha256(ScriptOf(*page))) +
                             "'; style-src 'unsafe-inline'; connect-src 'self'; form-action 'none'; "
                             "frame-ancestors 'none'; base-uri 'none'");
}

http::Response JsonAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  AddHeaders(r, nullptr);
  return r;
}

http::Response PageAnswer(int status, const std::string& html) {
  http::Response r;
  r.status = status;
  r.body = html;
  r.content_type = "text/html; charset=utf-8";
  AddHeaders(r, &html);
  return r;
}

// The value of one cookie of a Cookie header, "" when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
  std::istringstream in(header);
  std::string part;
  while (std::getline(in, part, ';')) {
    part = Trimmed(part);
    // The length test comes first so that the index of the equals sign exists. For kv_dash, the
    // part "kv_dash=ab" matches and gives "ab", while "kv_dash2=ab" fails because the next
    // character is 2. The first match wins.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
  }
  return "";
}

std::string BearerOf(const http::Request& request) {
  std::string auth = request.Header("authorization");
  const std::string bearer = "Bearer ";
  // The scheme is compared with its exact case and one space; anything else counts as no key. The
  // rest is trimmed, as KeyFromFile trims the stored key.
  if (auth.size() <= bearer.size() || auth.compare(0, bearer.size(), bearer) != 0) return "";
  return Trimmed(auth.substr(bearer.size()));
}

}  // namespace

Dashboard::Dashboard(std::string key, std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  // Only the digest is kept. An empty key leaves it empty, and then both KeyMatches and
  // SessionValid refuse everyone.
  if (!key.empty()) key_digest_ = Sha256(key);
  if (!now_ms_)
    now_ms_ = [] {
      // A steady clock is enough, since these times are only compared with each other, and a
      // change of the wall clock cannot lengthen or shorten a session.
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
}

std::optional<std::string> Dashboard::KeyFromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read the operator key file " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string key = Trimmed(text.str());
  // Measured after trimming, so a newline at the end of the file neither counts towards the length
  // nor becomes part of the key.
  if (key.size() < kMinKeyLength) {
    if (error) *error = "the operator key in " + path + " is shorter than " + std::to_string(kMinKeyLength) + " characters";
    return std::nullopt;
  }
  return key;
}

bool Dashboard::KeyMatches(const std::string& presented) const {
  // The empty digest must be ruled out here, because the comparison below reads 32 bytes from it.
  if (key_digest_.empty() || presented.empty()) return false;
  // digests of equal length, compared in constant time: neither the key's length nor
  // its first differing character shows in the answer time
  std::string d = Sha256(presented);
  return CRYPTO_memcmp(d.data(), key_digest_.data(), d.size()) == 0;
}

bool Dashboard::SessionValid(const http::Request& request) {
  std::string token = CookieValue(request.Header("cookie"), kCookie);
  if (token.empty() || key_digest_.empty()) return false;
  // Sessions are filed under the token's digest, so the table never holds a value that could be
  // sent as a cookie.
  std::string digest = Sha256(token);
  int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(digest);
  if (it == sessions_.end()) return false;
  // The stored number is the expiry time, and a session is over at that exact millisecond. Use
  // does not extend it.
  if (it->second <= now) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

http::Response Dashboard::OpenSession() {
  unsigned char raw[32];
  // Without good random bytes no token is made at all; the request fails instead.
  if (RAND_bytes(raw, sizeof raw) != 1) return JsonAnswer(500, Json{{"error", "no session could be made"}}.dump());
  static const char* hex = "0123456789abcdef";
  std::string token;
  // Each byte becomes two hex digits, high half first: 0xAF gives "af", so 32 bytes make a token
  // of 64 characters.
  for (unsigned char c : raw) {
    token += hex[c >> 4];
    token += hex[c & 15];
  }
  int64_t now = now_ms_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Expired sessions go first, so they cannot push out one that is still valid.
    for (auto it = sessions_.begin(); it != sessions_.end();) it = it->second <= now ? sessions_.erase(it) : std::next(it);
    // the oldest session gives way to a new one past the cap
    while (sessions_.size() >= kSessionsKept) {
      // Every session gets the same lifetime, so the smallest expiry belongs to the oldest. The
      // loop runs until the count is below the cap, which leaves a place for the new one.
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      sessions_.erase(oldest);
    }
    sessions_[Sha256(token)] = now + kSessionMs;
  }
  http::Response r = JsonAnswer(204, "");
  r.content_type = "text/plain";
  // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps it off requests that
  // come from other sites. Max-Age is in seconds, hence the division.
  r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/dashboard; HttpOnly; SameSite=Strict; Max-Age=" +
                                           std::to_string(kSessionMs / 1000));
  return r;
}

std::optional<http::Response> Dashboard::Handle(const http::Request& request) {
  const std::string& path = request.path;
  // No value means the path is not the dashboard's and the caller may handle it otherwise. The
  // slash in the prefix keeps a path such as /dashboards out.
  if (path != "/dashboard" && path.rfind("/dashboard/", 0) != 0) return std::nullopt;
  bool by_key = KeyMatches(BearerOf(request));
  if (path == "/dashboard/session") {
    if (request.method != "POST") return JsonAnswer(405, Json{{"error", "POST only"}}.dump());
    // Only the key opens a session; a valid cookie is not accepted here, so a session cannot renew
    // itself.
    if (!by_key) return JsonAnswer(401, Json{{"error", "operator key missing or wrong"}}.dump());
    return OpenSession();
  }
  if (request.method != "GET") return JsonAnswer(405, Json{{"error", "GET only"}}.dump());
  bool allowed = by_key || SessionValid(request);
  if (allowed) {
    int64_t now = now_ms_();
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the path is examined, so an admitted GET that ends in 404 also counts as
    // watching. Refused requests do not.
    watched_at_ = now;
  }
  if (path == "/dashboard" || path == "/dashboard/") {
    // A browser without a session gets the key form as the body of the 401, not a JSON error.
    if (!allowed) return PageAnswer(401, KeyFormHtml());
    return PageAnswer(200, PageHtml());
  }
  if (path == "/dashboard/data") {
    if (!allowed) return JsonAnswer(401, Json{{"error", "operator key missing or wrong"}}.dump());
    std::lock_guard<std::mutex> lock(mu_);
    // The text is copied while the lock is held, so a Publish on another thread cannot change it
    // during the answer.
    return JsonAnswer(200, snapshot_);
  }
  return JsonAnswer(404, Json{{"error", "not found"}}.dump());
}

bool Dashboard::Watched() {
  int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mu_);
  // A negative time counts as not watched; otherwise the window includes its last millisecond.
  return watched_at_ >= 0 && now - watched_at_ <= kWatchMs;
}

void Dashboard::Publish(Json snapshot) {
  // Serialized before the lock is taken, so readers wait only for a move of the string.
  std::string text = snapshot.dump();
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(text);
}

// ------------------------------------------------------------------- the snapshot

namespace {

bool Started(const Json& room) {
  auto it = room.is_object() ? room.find(std::string(schema::room::kStarted)) : room.end();
  // Only the JSON value true counts; a missing field, 1 or "true" leaves the room as waiting.
  return room.is_object() && it != room.end() && *it == Json(true);
}

// Rooms below a public pool's room parent or the private rooms, waiting (not started).
int64_t Waiting(const Json& rooms) {
  int64_t n = 0;
  if (!rooms.is_object()) return 0;
  for (const auto& r : rooms)
    if (r.is_object() && !Started(r)) ++n;
  return n;
}

Json Ledger(const ServerFunctions& server) {
  auto* ledger = server.ledger();
  // A server without a ledger reports open as false, which keeps it apart from a ledger that is
  // open but fails its check.
  if (!ledger) return {{"open", false}};
  try {
    ledger_sql::Audit a = ledger->Check();
    Json problems = Json::array();
    for (size_t i = 0; i < a.problems.size() && i < 10; ++i) problems.push_back(a.problems[i]);
    return {{"open", true},         {"ok", a.ok()},           {"credits", a.credits}, {"users_total", a.users_total},
            {"held", a.held},       {"pots", a.pots},         {"fees", a.fees},       {"movements", a.movements},
            {"transfers", a.transfers}, {"users", a.users},   {"problems", problems}};
  } catch (const std::exception& e) {
    // A failed read becomes a problem entry, so the other sections of the snapshot still reach the
    // operator.
    return {{"open", true}, {"ok", false}, {"problems", Json::array({std::string("ledger not read: ") + e.what()})}};
  }
}

Json Reconciliation(const ServerFunctions& server) {
  try {
    ReconcileReport r = server.Reconcile();
    Json problems = Json::array();
    // At most ten texts are sent, while problem_count carries the full number: 37 problems give
    // ten texts and a count of 37.
    for (size_t i = 0; i < r.problems.size() && i < 10; ++i) problems.push_back(r.problems[i]);
    return {{"ok", r.ok},
            {"credits", r.credits},
            {"deposits", r.deposits},
            {"balances", r.balances},
            {"stakes", r.stakes},
            {"fees", r.fees},
            {"paid_out", r.paid_out},
            {"payouts_pending", r.payouts_pending},
            {"outbox_pending", r.outbox_pending},
            {"unanswered", r.unanswered},
            {"problem_count", r.problems.size()},
            {"problems", problems}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"problem_count", 1}, {"problems", Json::array({std::string("not reconciled: ") + e.what()})}};
  }
}

}  // namespace

Json DashboardSnapshot(const ServerFunctions& server, const kv::db::EmbeddedStore& store, int64_t now_ms) {
  namespace sch = kv::schema;
  // rooms waiting for their seats: public rooms of every pool and stake, and private rooms
  // and tables not started; rooms in play: the rooms the server follows as active
  int64_t waiting_public = 0;
  // The tree is walked as pool, then stake, then rooms. Each level is checked for being an object,
  // so an absent or scalar node adds nothing.
  Json pools = store.Read(std::string(sch::kPublicPools));
  if (pools.is_object())
    for (const auto& pool : pools)
      if (pool.is_object())
        for (const auto& fee : pool)
          if (fee.is_object() && fee.contains(std::string(sch::kPoolRooms)))
            waiting_public += Waiting(fee[std::string(sch::kPoolRooms)]);
  int64_t waiting_private = Waiting(store.Read(std::string(sch::kPrivateRooms)));
  int64_t in_play = 0, won = 0, called_off = 0;
  // Finished rooms are counted only as long as their record stays in the store, so won and
  // called_off are not running totals.
  Json followed = store.Read(sch::Join(sch::kServerState, sch::srv::kRooms));
  if (followed.is_object())
    for (const auto& r : followed) {
      auto st = StoredRoomStatus(r);
      if (st == RoomStatus::kActive) ++in_play;
      if (st == RoomStatus::kWon) ++won;
      if (st == RoomStatus::kCalledOff) ++called_off;
    }

  // Taken once with the caller's time, so the request, match and refusal figures describe the same
  // moment as t.
  MetricsSnapshot m = server.metrics().Snapshot(now_ms);
  Json by_queue = Json::object();
  for (const auto& [q, c] : m.by_queue) by_queue[q] = {{"done", c.done}, {"refused", c.refused}};
  Json refusals = Json::array();
  for (const auto& r : m.latest_refusals) refusals.push_back({{"t", r.t}, {"queue", r.queue}, {"reason", r.reason}});

  return {
      {"t", now_ms},
      {"running", server.Running()},
      {"rooms",
       {{"waiting", waiting_public + waiting_private},
        {"waiting_public", waiting_public},
        {"waiting_private", waiting_private},
        {"in_play", in_play},
        {"won", won},
        {"called_off", called_off}}},
      {"requests",
       {{"done", m.requests_done},
        {"refused", m.requests_refused},
        {"by_queue", by_queue},
        {"per_second", m.requests_per_second},
        {"answer_max_per_second", m.answer_max_per_second},
        {"answer_ms", {{"samples", m.answer_samples}, {"p50", m.answer_p50}, {"p95", m.answer_p95}, {"max", m.answer_max}}}}},
      {"matches", {{"finished", m.matches_finished}, {"by_game", m.matches_by_game}, {"per_minute", m.matches_per_minute}}},
      {"refusals", refusals},
      {"ledger", Ledger(server)},
      {"reconcile", Reconciliation(server)},
  };
}

}  // namespace kv::server
