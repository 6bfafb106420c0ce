/*
 * Puts an EmbeddedStore behind a WebSocket endpoint that speaks JSON frames. An accepted socket
 * becomes a Session whose first frame must be hello; later requests become calls on the session's
 * own Database, and the store's callbacks return through a dispatch onto the session's executor.
 * Outgoing frames carry a log position and queue until the commit log's durable position reaches
 * it, when the log's callback wakes the sessions that wait. Impl holds what the sessions share,
 * with a gate that decides whether store callbacks and log wake-ups may still be posted. A server
 * is started once, and Stop is final.
 */
#include <utility>  // before asio: this Boost with GCC 12 in C++20 needs it

#include "platform/db/net/db_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/db/backend.h"
#include "platform/http/listen.h"
#include "platform/db/net/protocol.h"

namespace kv::db::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Begins with the defaults and overwrites only what is present and valid, so a bad setting costs a
// warning and not the start. Anything but an object gives the plain defaults without a warning;
// warnings may be null.
DbServerOptions DbServerOptionsFromJson(const Json& j, std::vector<std::string>* warnings) {
  DbServerOptions o;
  auto warn = [&](const std::string& w) {
    if (warnings) warnings->push_back(w);
  };
  if (!j.is_object()) return o;
  // The bounds are inclusive and are tested on the double before the cast to the field's type. For
  // an integer field the cast drops a fraction: 2.7 becomes 2. A missing key is silent, a wrong
  // one keeps the default and warns.
  auto num = [&](const char* key, auto& out, double lo, double hi) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (!it->is_number() || it->get<double>() < lo || it->get<double>() > hi) {
      warn(std::string(key) + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
      return;
    }
    out = static_cast<std::decay_t<decltype(out)>>(it->get<double>());
  };
  if (auto it = j.find("db_address"); it != j.end()) {
    if (it->is_string()) o.address = it->get<std::string>();
    else warn("db_address must be text");
  }
  num("db_port", o.port, 0, 65535);
  num("db_threads", o.threads, 1, 256);
  num("db_max_frame_bytes", o.max_frame_bytes, 1024, 1 << 30);
  num("db_max_value_bytes", o.max_value_bytes, 16, 1 << 30);
  num("db_max_connections", o.max_connections, 1, 10000000);
  num("db_max_send_queue_bytes", o.max_send_queue_bytes, 4096, 1ull << 34);
  num("db_writes_per_second", o.writes_per_second, 0, 1e9);
  num("db_write_burst", o.write_burst, 1, 1e9);
  if (auto it = j.find("db_admin_key_file"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::ifstream in(it->get<std::string>(), std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    std::string key = ss.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    // The length is judged after trailing line ends and spaces are cut: 16 characters and a
    // newline pass, 15 and a newline do not. On either failure admin_key stays empty, and Hello
    // then refuses every admin key.
    if (!in || key.empty()) {
      warn("cannot read the admin key file " + it->get<std::string>() + "; no admin connections");
    } else if (key.size() < 16) {
      warn("the admin key in " + it->get<std::string>() + " is shorter than 16 bytes; no admin connections");
    } else {
      o.admin_key = key;
    }
  }
  return o;
}

// Named, not anonymous: DbServer::Impl holds these (and is built with the other network
// files in one translation unit).
namespace server_internal {

// The sizes must match first, since CRYPTO_memcmp reads a.size() bytes of both. Its running time
// does not depend on where the contents differ.
bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What a session may still post to once the server is stopping: posts are dropped.
struct Gate {
  // Held over both the test of running and the post that follows, so once Stop has cleared the
  // flag no gated post is still under way.
  std::mutex mu;
  bool running = false;
};

class Session;

}  // namespace server_internal
using namespace server_internal;

// Sessions keep a plain reference to this struct, so it must outlive each of them.
struct DbServer::Impl {
  DbServerOptions options;
  std::shared_ptr<EmbeddedStore> store;
  TokenCheck check;
  std::shared_ptr<CommitLog> log;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // Shared with the dispatches given to the store: a callback that comes late can still read the
  // gate without touching Impl.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<uint16_t> bound_port{0};
  // open counts Session objects, from constructor to destructor, so it includes connections still
  // in the handshake and sessions that have ended but are held by a handler.
  std::atomic<uint64_t> open{0}, accepted{0}, refused{0}, dropped_slow{0}, frames_in{0}, frames_out{0};
  std::mutex mu;  // guards sessions, waiters, lines
  // The raw pointer is only the key that End erases by; the weak pointer keeps the map from
  // holding a session alive.
  std::map<Session*, std::weak_ptr<Session>> sessions;
  // Sessions holding frames for the log, each with the log position its next frame needs.
  std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> waiters;
  std::vector<std::string> lines;
  // Serialises Start, Stop and the first part of GoAway, which releases it before it waits.
  std::mutex stop_mu;
  bool stopped = false;
  // Last: destroyed first, with the sessions its queued handlers still hold, while
  // everything they touch is still there.
  asio::io_context io;

  // Without a log this and Durable() are both 0, so no frame is ever held.
  uint64_t Appended() const { return log ? log->Appended() : 0; }
  uint64_t Durable() const { return log ? log->Durable() : 0; }
  // Takes mu, so it must not be called with mu held. Past 10000 lines new ones are dropped until
  // TakeLogLines empties the list.
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    if (lines.size() < 10000) lines.push_back(line);
  }
  void Accept();
  void Refuse(tcp::socket socket);
  void WaitForLog(const std::shared_ptr<Session>& s, uint64_t stamp);
  void OnDurable();
};

namespace server_internal {

// One client connection. Its handlers and the store's callbacks run on the socket's executor, a
// strand when there are several I/O threads, so its members need no lock. Pending socket
// operations hold a shared pointer and keep the session alive; timers and store callbacks hold
// weak ones and do nothing once it is gone.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, DbServer::Impl& server)
      : server_(server), ws_(std::move(socket)), hello_timer_(ws_.get_executor()), expiry_timer_(ws_.get_executor()) {
    ++server_.open;
  }
  ~Session() {
    // Counted down here and not in End, so a zero count tells Stop and GoAway that no handler
    // holds a session any more.
    --server_.open;
    db_.Close();
  }

  void Start() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // No idle limit, because a client that only listens may be silent for a long time.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(server_.options.max_frame_bytes);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "kavrel-db"); }));
    auto self = shared_from_this();
    ws_.async_accept([self](beast::error_code ec) {
      if (ec) return self->End();
      // The hello limit starts once the WebSocket handshake is done; the handshake has its own 10
      // seconds.
      self->hello_timer_.expires_after(std::chrono::milliseconds(self->server_.options.hello_timeout_ms));
      self->hello_timer_.async_wait([weak = std::weak_ptr<Session>(self)](beast::error_code e) {
        auto s = weak.lock();
        // Cancelling gives an error here, but a timer that had already expired when Hello
        // cancelled it arrives without one; hello_done_ covers that case.
        if (e || !s || s->hello_done_) return;
        s->SendClosing("hello_timeout", "no hello frame within " +
                                            std::to_string(s->server_.options.hello_timeout_ms) + " ms");
      });
      self->Read();
    });
  }

  // From the log's thread (through a post): frames held for the log may go now.
  void Flush() {
    // Cleared before Pump, so that Pump can register again when the front frame needs a later log
    // position.
    waiting_log_ = false;
    Pump();
  }

  // A server going down, on the session's strand: the frames queued are written, then
  // the connection is closed with "going away" (1001) so the client knows to come back.
  void GoAway() {
    if (ending_) return;
    ending_ = true;
    close_code_ = websocket::close_code::going_away;
    // The non-empty reason matters: Send goes on queueing answers to writes under way, and Pump
    // closes once the queue is empty.
    close_reason_ = "the server is going down";
    Pump();
  }

  // Server stop, on the session's strand.
  void Kill() {
    // Closing the socket fails the pending read or write, and its handler then calls End. The
    // error code form does not throw if the socket is closed already.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  auto executor() { return ws_.get_executor(); }

 private:
  struct Out {
    std::shared_ptr<const std::string> text;
    // The frame may go once Durable() is at least this; 0 needs no log position. The queue keeps
    // its order, so a frame stamped 0 still waits behind a held one.
    uint64_t stamp;
  };
  struct Sub {
    // One handle for a value listener, three for a children listener.
    std::vector<ListenerHandle> handles;
    bool plain_query = true;
    // Set on the first error, so events already posted for the same listener are dropped.
    bool failed = false;
  };

  // ------------------------------------------------------------ reading

  void Read() {
    // The buffer can be reused because the next read starts only after OnFrame has returned, and
    // OnFrame works on a copy of the text.
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->End();
      ++self->server_.frames_in;
      if (!self->ws_.got_text()) {
        self->Send(ErrorFrame(-1, "invalid_argument", "frames are JSON text"), 0);
      } else {
        self->OnFrame(beast::buffers_to_string(self->buffer_.data()));
      }
      // SendClosing, GoAway and End all set ending_, which breaks the chain of reads.
      if (!self->ending_) self->Read();
    });
  }

  void End() {
    // Read, write and close handlers can each get here for the same broken connection; only the
    // first does the work.
    if (ended_) return;
    ended_ = true;
    ending_ = true;
    hello_timer_.cancel();
    expiry_timer_.cancel();
    // Listeners are removed while db_ is still open, since Unhook goes through its backend.
    for (auto& [id, sub] : subs_) Unhook(sub);
    subs_.clear();
    db_.Close();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.sessions.erase(this);
  }

  // A dispatch whose tasks run on this session's strand, stamped with the log's
  // position when they were posted.
  Dispatch MakeDispatch() {
    Dispatch d;
    auto ex = ws_.get_executor();
    auto gate = server_.gate;
    std::shared_ptr<CommitLog> log = server_.log;
    std::weak_ptr<Session> weak = weak_from_this();
    d.post_main = [ex, gate, log, weak](Task t) {
      // Read when the store posts, not when the task runs. If record 41 is the last one now and 45
      // are appended before the task runs, its frame still waits only for 41.
      uint64_t stamp = log ? log->Appended() : 0;
      // The lock spans the post, so Stop cannot close the gate between the test and the use of the
      // executor.
      std::lock_guard<std::mutex> lock(gate->mu);
      if (!gate->running) return;
      asio::post(ex, [weak, t = std::move(t), stamp] {
        auto s = weak.lock();
        if (!s || s->ended_) return;
        // Callbacks run by t pass stamp_ on to Send. It goes back to 0 afterwards, so it has
        // meaning only inside a dispatched task.
        s->stamp_ = stamp;
        t();
        s->stamp_ = 0;
      });
    };
    // Worker tasks share the strand too, so the store's callbacks never run beside the session's
    // own handlers.
    d.post_worker = d.post_main;
    d.now_ms = [] { return WallNowMs(); };
    return d;
  }

  void OnFrame(const std::string& text) {
    // With exceptions turned off, bad text gives a discarded value, tested on the next line.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      Send(ErrorFrame(-1, "invalid_argument", "a frame must be one JSON object"), 0);
      return;
    }
    // The id is read before the other members, so that later errors can name the request; -1 marks
    // a frame whose id is missing or unusable.
    int64_t id = -1;
    if (auto it = j.find("id"); it != j.end()) {
      // An unsigned number too large for int64_t turns negative in the conversion and is refused
      // too: 2^64 - 1 becomes -1.
      if (!it->is_number_integer() || it->get<int64_t>() < 0) {
        Send(ErrorFrame(-1, "invalid_argument", "\"id\" must be a non-negative integer"), 0);
        return;
      }
      id = it->get<int64_t>();
    }
    auto op_it = j.find("op");
    if (op_it == j.end() || !op_it->is_string()) {
      Send(ErrorFrame(id, "invalid_argument", "\"op\" is missing"), 0);
      return;
    }
    const std::string op = op_it->get<std::string>();
    if (!hello_done_) {
      if (op != "hello") return SendClosing("hello_first", "the first frame must be hello");
      return Hello(id, j);
    }
    // Only unlisten may leave out the id, and it then gets no answer.
    if (id < 0 && op != "unlisten") {
      Send(ErrorFrame(-1, "invalid_argument", "\"id\" is missing"), 0);
      return;
    }
    std::string path;
    if (auto it = j.find("path"); it != j.end()) {
      if (!it->is_string()) {
        Send(ErrorFrame(id, "invalid_argument", "\"path\" must be text"), 0);
        return;
      }
      path = it->get<std::string>();
    }
    if (op == "get") return Get(id, path, j);
    // The frame's length goes along so that WriteOp can skip measuring the value of a small frame.
    if (op == "set" || op == "update" || op == "txn") return WriteOp(id, op, path, j, text.size());
    if (op == "listen") return Listen(id, path, j);
    if (op == "unlisten") return Unlisten(id, j);
    if (op == "ping") return Send(OkFrame(id, {{"time", WallNowMs()}}), 0);
    if (op == "hello") return Send(ErrorFrame(id, "invalid_argument", "already signed in on this connection"), 0);
    Send(ErrorFrame(id, "invalid_argument", "unknown op \"" + op + "\""), 0);
  }

  // ------------------------------------------------------------ identity

  void Hello(int64_t id, const Json& j) {
    // Set before the credentials are looked at, so a connection has one hello, accepted or not.
    hello_done_ = true;
    hello_timer_.cancel();
    batch_ = j.contains("batch") && j["batch"] == true;
    std::string token = j.contains("token") && j["token"].is_string() ? j["token"].get<std::string>() : "";
    std::string key = j.contains("admin_key") && j["admin_key"].is_string() ? j["admin_key"].get<std::string>() : "";
    std::string note;
    int64_t expires = 0;
    // An admin key takes precedence over a token. A wrong key ends the connection, while a token
    // that is not accepted leaves the client connected but signed out, with a note in the welcome.
    if (!key.empty()) {
      if (server_.options.admin_key.empty() || !SameKey(key, server_.options.admin_key)) {
        server_.Say("db server: an admin hello with a wrong key was refused");
        return SendClosing("permission_denied", "admin key not accepted");
      }
      admin_ = true;
    } else if (!token.empty()) {
      // Without a check function no token is accepted.
      std::optional<TokenIdentity> claims = server_.check ? server_.check(token) : std::nullopt;
      if (claims && !claims->uid.empty()) {
        uid_ = claims->uid;
        expires = claims->expires_ms;
      } else {
        note = "sign-in token not accepted (expired, forged or signed with another key): signed out";
      }
    }
    Dispatch d = MakeDispatch();
    // db_ has no backend until here; OnFrame lets no other operation through before hello.
    db_ = admin_ ? server_.store->ConnectAdmin(d) : server_.store->Connect(d);
    if (!admin_) db_.SetAuthUid(uid_);
    Json welcome = {{"op", "welcome"},
                    {"v", kProtocolVersion},
                    {"uid", uid_},
                    {"admin", admin_},
                    {"time", WallNowMs()},
                    {"limits",
                     {{"max_frame_bytes", server_.options.max_frame_bytes},
                      {"max_value_bytes", server_.options.max_value_bytes},
                      {"writes_per_second", server_.options.writes_per_second}}}};
    if (!note.empty()) welcome["note"] = note;
    if (expires > 0) welcome["expires"] = expires;
    Send(OkFrame(id, std::move(welcome)), 0);
    if (expires > 0) {
      // A token whose time has already passed gives 0 and not a negative wait: the welcome is
      // queued first, then the timer fires at once.
      int64_t left = std::max<int64_t>(0, expires - WallNowMs());
      expiry_timer_.expires_after(std::chrono::milliseconds(left));
      expiry_timer_.async_wait([weak = weak_from_this()](beast::error_code e) {
        auto s = weak.lock();
        if (e || !s) return;
        s->server_.Say("db server: the sign-in token of " + s->uid_ + " expired; connection ended");
        s->SendClosing("token_expired", "the sign-in token expired; sign in again");
      });
    }
  }

  // Sends {"op": "closing", "error": ...} and ends the connection after it.
  void SendClosing(const std::string& code, const std::string& message) {
    if (ending_) return;
    Json j = {{"op", "closing"}, {"error", {{"code", code}, {"message", message}}}};
    // Queued before ending_ and the reason are set. The close starts when a Pump finds the queue
    // empty, normally the one that follows this frame's write.
    Send(Dump(j), 0);
    ending_ = true;
    close_reason_ = message;
    Pump();
  }

  // ------------------------------------------------------------ operations

  void Get(int64_t id, const std::string& path, const Json& j) {
    QuerySpec qs;
    std::string err;
    if (!QueryFromJson(j.contains("q") ? j["q"] : Json(), qs, &err)) return Send(ErrorFrame(id, "invalid_argument", err), 0);
    bool plain = QueryIsDefault(qs);
    std::weak_ptr<Session> weak = weak_from_this();
    Query(db_.backend_ptr(), path, qs).GetValue([weak, id, plain](const Error& e, const DataSnapshot& snap) {
      auto s = weak.lock();
      if (!s) return;
      // stamp_ is the log position from when the store posted the result, so an answer that may
      // show a commit not yet on disk is held until that commit is there.
      if (e) return s->Send(ErrorFrame(id, ErrorCodeText(e.code), e.message), s->stamp_);
      s->Send(OkFrame(id, SnapshotMembers(snap, plain)), s->stamp_);
    });
  }

  // For a query that is not the default one, adds the child keys as a list in the order of
  // snap.Children(), which a JSON object does not convey.
  static Json SnapshotMembers(const DataSnapshot& snap, bool plain) {
    Json r = {{"value", snap.Value()}};
    if (!plain) {
      Json order = Json::array();
      for (const auto& c : snap.Children()) order.push_back(c.Key());
      r["order"] = std::move(order);
    }
    return r;
  }

  // Token bucket, refilled by elapsed time when a write arrives. With a rate of 10 and a burst of
  // 20, 20 writes pass at once, the 21st is refused, and 0.1 s later there is a token for one
  // more. Admins and a rate of 0 are not limited.
  bool TakeWriteToken() {
    double rate = server_.options.writes_per_second;
    if (admin_ || rate <= 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (!bucket_started_) {
      bucket_started_ = true;
      tokens_ = server_.options.write_burst;
    } else {
      tokens_ = std::min(server_.options.write_burst,
                         tokens_ + rate * std::chrono::duration<double>(now - bucket_at_).count());
    }
    // Moved on a refusal too: the time so far is already in tokens_, and counting it twice would
    // raise the rate. Fractions add up, so 0.5 and 0.5 make a whole token.
    bucket_at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  void WriteOp(int64_t id, const std::string& op, const std::string& path, const Json& j, size_t frame_bytes) {
    const char* member = op == "update" ? "values" : "value";
    auto vit = j.find(member);
    if (vit == j.end()) return Send(ErrorFrame(id, "invalid_argument", std::string("\"") + member + "\" is missing"), 0);
    const size_t max_value = server_.options.max_value_bytes;
    // Dumping the value costs time, so it is done only when the whole frame is over the limit.
    // With a limit of 100, a frame of 90 bytes passes unmeasured; one of 130 is refused only if
    // its value alone dumps to more than 100.
    if (frame_bytes > max_value) {
      size_t bytes = Dump(*vit).size();
      if (bytes > max_value) {
        return Send(ErrorFrame(id, kTooLarge,
                               "value of " + std::to_string(bytes) + " bytes is over the limit of " +
                                   std::to_string(max_value) + " bytes"),
                    0);
      }
    }
    // Taken after the checks above, so a write refused for a missing or oversized value uses up no
    // token.
    if (!TakeWriteToken()) {
      return Send(ErrorFrame(id, kRateLimited,
                             "more than " + std::to_string(static_cast<int64_t>(server_.options.writes_per_second)) +
                                 " writes per second on this connection"),
                  0);
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto done = [weak, id](const Error& e) {
      auto s = weak.lock();
      if (!s) return;
      s->Send(e ? ErrorFrame(id, ErrorCodeText(e.code), e.message) : OkFrame(id), s->stamp_);
    };
    DatabaseReference ref = db_.Ref(path);
    if (op == "set") {
      ref.SetValue(*vit, done);
    } else if (op == "update") {
      ref.UpdateChildren(*vit, done);
    } else {
      // The transaction is a compare and set: the client sends the value it saw and the one it
      // wants, and the write goes ahead only if the current value still equals the first. A
      // missing seen stands for null.
      Json seen = j.contains("seen") ? j["seen"] : Json();
      // Shared by the two callbacks. Each run of the update function writes it anew, so the
      // completion sees the result of the last run.
      auto changed = std::make_shared<bool>(false);
      ref.RunTransaction(
          [seen = std::move(seen), value = *vit, changed](const Json& current) -> std::optional<Json> {
            *changed = !(current == seen);
            if (*changed) return std::nullopt;
            return value;
          },
          [weak, id, changed](const Error& e, bool committed, const DataSnapshot& snap) {
            auto s = weak.lock();
            if (!s) return;
            if (committed) return s->Send(OkFrame(id, {{"committed", true}, {"value", snap.Value()}}), s->stamp_);
            // A changed value is an ordinary answer and not an error. With seen 5, value 6 and 7
            // in the store, the update aborts and the client gets changed with the snapshot's
            // value, to compute anew and retry.
            if (*changed && e.code == Error::kAborted) {
              return s->Send(OkFrame(id, {{"committed", false}, {"changed", true}, {"value", snap.Value()}}), s->stamp_);
            }
            s->Send(ErrorFrame(id, ErrorCodeText(e ? e.code : Error::kFault), e ? e.message : "transaction failed"),
                    s->stamp_);
          });
    }
  }

  void Unhook(Sub& sub) {
    for (ListenerHandle h : sub.handles) {
      // A handle of 0 stands for no registration and is skipped.
      if (h) db_.backend().Unlisten(h);
    }
    sub.handles.clear();
  }

  void Listen(int64_t id, const std::string& path, const Json& j) {
    // The request's id becomes the listener's id: events carry it as "l" and unlisten names it, so
    // it must be unique among the listeners in place.
    if (subs_.count(id)) return Send(ErrorFrame(id, "invalid_argument", "listener id in use"), 0);
    QuerySpec qs;
    std::string err;
    if (!QueryFromJson(j.contains("q") ? j["q"] : Json(), qs, &err)) return Send(ErrorFrame(id, "invalid_argument", err), 0);
    std::string kind = j.contains("kind") && j["kind"].is_string() ? j["kind"].get<std::string>() : "value";
    if (kind != "value" && kind != "children") {
      return Send(ErrorFrame(id, "invalid_argument", "\"kind\" must be \"value\" or \"children\""), 0);
    }
    // The entry is made before registering, because OnEvent drops events for an id it cannot find.
    Sub& sub = subs_[id];
    sub.plain_query = QueryIsDefault(qs);
    Query q(db_.backend_ptr(), path, qs);
    std::weak_ptr<Session> weak = weak_from_this();
    auto child_cb = [weak, id](const char* ev) {
      return [weak, id, ev](const Error& e, const DataSnapshot& snap, const std::string& prev) {
        if (auto s = weak.lock()) s->OnEvent(id, ev, e, snap, prev);
      };
    };
    if (kind == "value") {
      sub.handles.push_back(q.OnValue([weak, id](const Error& e, const DataSnapshot& snap) {
        if (auto s = weak.lock()) s->OnEvent(id, "value", e, snap, "");
      }));
    } else {
      // Added last: its first events are the children as they are once the other two
      // listen, so nothing between the three registrations is missed.
      sub.handles.push_back(q.OnChildChanged(child_cb("changed")));
      sub.handles.push_back(q.OnChildRemoved(child_cb("removed")));
      sub.handles.push_back(q.OnChildAdded(child_cb("added")));
    }
    // Posted after the first events: the acknowledgement follows them.
    MakeDispatch().post_main([weak, id] {
      auto s = weak.lock();
      if (!s) return;
      auto it = s->subs_.find(id);
      // A listener that failed has already been answered with an error under this id, and one
      // removed in the meantime needs no acknowledgement.
      if (it == s->subs_.end() || it->second.failed) return;
      s->Send(OkFrame(id), s->stamp_);
    });
  }

  void OnEvent(int64_t id, const char* ev, const Error& e, const DataSnapshot& snap, const std::string& prev) {
    auto it = subs_.find(id);
    // Events posted before an unlisten can still arrive after it; they end here.
    if (it == subs_.end() || it->second.failed) return;
    if (e) {
      it->second.failed = true;
      Unhook(it->second);
      Send(ErrorFrame(id, ErrorCodeText(e.code), e.message), stamp_);
      subs_.erase(it);
      return;
    }
    Json frame;
    if (std::string_view(ev) == "value") {
      frame = SnapshotMembers(snap, it->second.plain_query);
      frame["ev"] = "value";
    } else {
      frame = {{"ev", ev}, {"key", snap.Key()}, {"value", snap.Value()}};
      // A removed child has no place among its siblings, so its frame has no prev.
      if (std::string_view(ev) != "removed") frame["prev"] = prev;
    }
    frame["l"] = id;
    Send(Dump(frame), stamp_);
  }

  void Unlisten(int64_t id, const Json& j) {
    auto lit = j.find("l");
    if (lit == j.end() || !lit->is_number_integer()) {
      if (id >= 0) Send(ErrorFrame(id, "invalid_argument", "\"l\" must name a listener"), 0);
      return;
    }
    auto it = subs_.find(lit->get<int64_t>());
    // An unknown listener is not an error: it may have failed just before the request came, and
    // the client gets its OK either way.
    if (it != subs_.end()) {
      Unhook(it->second);
      subs_.erase(it);
    }
    if (id >= 0) Send(OkFrame(id), 0);
  }

  // ------------------------------------------------------------ sending

  void Send(std::string text, uint64_t stamp) {
    // After End nothing is queued. A session that is only ending still takes frames as long as its
    // close reason is set.
    if (ended_) return;
    if (ending_ && close_reason_.empty()) return;
    out_bytes_ += text.size();
    // Counts everything not yet written, including the frames of the write under way and those
    // held for the log, so one connection cannot grow the queue without limit.
    if (out_bytes_ > server_.options.max_send_queue_bytes) {
      ++server_.dropped_slow;
      server_.Say("db server: a connection" + (uid_.empty() ? std::string() : " of " + uid_) +
                  " stopped reading (over " + std::to_string(server_.options.max_send_queue_bytes) +
                  " bytes queued); disconnected");
      return End();
    }
    out_.push_back(Out{std::make_shared<const std::string>(std::move(text)), stamp});
    Pump();
  }

  // Moves the queue on: starts a write, registers with the log or starts the close. It is called
  // after every change that could unblock one of these, and does nothing while a write is under
  // way, since a WebSocket stream allows one at a time.
  void Pump() {
    if (writing_ || ended_) return;
    if (out_.empty()) {
      if (ending_ && !close_reason_.empty()) CloseNow();
      return;
    }
    // Only the front frame decides. Waiting on it keeps the frames in order, even when later ones
    // could go already.
    if (out_.front().stamp > server_.Durable()) {
      // One registration is enough, however many frames are queued behind the front one; Flush
      // clears the mark.
      if (!waiting_log_) {
        waiting_log_ = true;
        server_.WaitForLog(shared_from_this(), out_.front().stamp);
      }
      return;
    }
    writing_ = true;
    // A client that takes batches gets every frame that may go now in one message (one
    // JSON array; one system call for many answers), up to kBatchBytes.
    size_t count = 1;
    size_t bytes = out_.front().text->size();
    if (batch_) {
      // Each frame's stamp is compared, since stamps need not rise along the queue: a ping's 0 can
      // follow a 41. The front frame goes whatever its size, so kBatchBytes limits only what is
      // added to it.
      const uint64_t durable = server_.Durable();
      while (count < out_.size() && out_[count].stamp <= durable &&
             bytes + out_[count].text->size() + 1 <= kBatchBytes) {
        bytes += out_[count].text->size() + 1;
        ++count;
      }
    }
    std::shared_ptr<const std::string> text = out_.front().text;
    if (count > 1) {
      auto joined = std::make_shared<std::string>();
      joined->reserve(bytes + 2);
      joined->push_back('[');
      for (size_t i = 0; i < count; ++i) {
        if (i) joined->push_back(',');
        joined->append(*out_[i].text);
      }
      joined->push_back(']');
      text = std::move(joined);
    }
    ws_.text(true);
    // The handler holds text because asio::buffer only points into it. The frames stay in the
    // queue until the write completes; meanwhile Send only appends, so the first count entries are
    // still the ones written.
    ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text, count, bytes](beast::error_code ec, size_t) {
      self->writing_ = false;
      // bytes includes a comma for each frame after the first, which Send never counted. Frames of
      // 10, 20 and 30 bytes give 10 + 21 + 31 = 62, and 62 - 2 takes off the 60 that were added.
      self->out_bytes_ -= bytes - (count - 1);
      for (size_t i = 0; i < count; ++i) self->out_.pop_front();
      self->server_.frames_out += count;
      if (ec) return self->End();
      self->Pump();
    });
  }

  void CloseNow() {
    // Pump can find the queue empty more than once while the close is under way, and the handshake
    // must start once.
    if (closing_sent_) return;
    closing_sent_ = true;
    // A close frame has room for 123 bytes of reason after its code, so a longer message is cut to
    // 120.
    websocket::close_reason reason(close_code_, close_reason_.substr(0, 120));
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->End(); });
  }

  DbServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer hello_timer_;
  asio::steady_timer expiry_timer_;
  Database db_{nullptr};
  static constexpr size_t kBatchBytes = 64u << 10;
  bool hello_done_ = false;
  bool batch_ = false;         // the client takes several frames in one message
  bool admin_ = false;
  std::string uid_;
  std::map<int64_t, Sub> subs_;
  std::deque<Out> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;
  bool waiting_log_ = false;
  bool ending_ = false;        // no more reads; the queue is written, then closed
  bool ended_ = false;
  bool closing_sent_ = false;
  std::string close_reason_;
  // The code for SendClosing; GoAway replaces it.
  websocket::close_code close_code_ = websocket::close_code::policy_error;
  uint64_t stamp_ = 0;         // log position of the task running now
  bool bucket_started_ = false;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point bucket_at_;
};

}  // namespace server_internal

void DbServer::Impl::WaitForLog(const std::shared_ptr<Session>& s, uint64_t stamp) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Read under the lock: a log that moves on after this is seen by its OnDurable,
    // which takes the lock after the position moved.
    if (Durable() < stamp) {
      waiters.emplace_back(s, stamp);
      return;
    }
  }
  // Already durable, so no callback may come for this stamp. Flush is posted and not called,
  // because the caller is the session's own Pump.
  std::lock_guard<std::mutex> g(gate->mu);
  if (!gate->running) return;
  asio::post(s->executor(), [w = std::weak_ptr<Session>(s)] {
    if (auto s2 = w.lock()) s2->Flush();
  });
}

// Takes out the waiters whose position is reached: at 12, those waiting for 10 and 12 are woken
// and one for 15 stays. mu is released before the gate is taken, so the two locks are never nested
// here.
void DbServer::Impl::OnDurable() {
  std::vector<std::weak_ptr<Session>> ready;
  {
    std::lock_guard<std::mutex> lock(mu);
    const uint64_t durable = Durable();
    // Only the sessions whose frames may go now: the others keep waiting (no wake-ups
    // that find their frame still held).
    auto keep = std::partition(waiters.begin(), waiters.end(), [durable](const auto& w) { return w.second > durable; });
    for (auto it = keep; it != waiters.end(); ++it) ready.push_back(std::move(it->first));
    waiters.erase(keep, waiters.end());
  }
  std::lock_guard<std::mutex> g(gate->mu);
  if (!gate->running) return;
  for (auto& w : ready) {
    if (auto s = w.lock()) asio::post(s->executor(), [w] {
        if (auto s2 = w.lock()) s2->Flush();
      });
  }
}

void DbServer::Impl::Refuse(tcp::socket socket) {
  ++refused;
  kv::http::RefuseBusy(std::move(socket));
}

void DbServer::Impl::Accept() {
  auto on_accept = [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A closed acceptor ends the chain of accepts; any other error goes on to the retry.
      if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
      // Out of descriptors or a transient failure: try again shortly.
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      // The handler holds t, which keeps the timer alive until it fires.
      t->async_wait([this, t](beast::error_code e) {
        if (!e && acceptor && acceptor->is_open()) Accept();
      });
      return;
    }
    if (open.load() >= static_cast<uint64_t>(options.max_connections)) {
      Refuse(std::move(socket));
      return Accept();
    }
    ++accepted;
    beast::error_code opt;
    // Frames are often small, and without this TCP may hold them back to gather more. A failure is
    // ignored.
    socket.set_option(tcp::no_delay(true), opt);
    auto s = std::make_shared<Session>(std::move(socket), *this);
    {
      // Registered before Start, so that Stop and GoAway also find a session still in its
      // handshake.
      std::lock_guard<std::mutex> lock(mu);
      sessions[s.get()] = s;
    }
    s->Start();
    Accept();
  };
  // With one I/O thread a connection needs no strand of its own, and without one every
  // frame is taken in the order it arrived, whichever connection it came on.
  if (options.threads == 1) {
    acceptor->async_accept(io.get_executor(), on_accept);
  } else {
    // The socket is created on its own strand, and the session's stream, timers and posts all take
    // their executor from it.
    acceptor->async_accept(asio::make_strand(io), on_accept);
  }
}

DbServer::DbServer(DbServerOptions options, std::shared_ptr<EmbeddedStore> store, TokenCheck check,
                   std::shared_ptr<CommitLog> log)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // At least one thread has to run io, or no connection would be served.
  if (impl_->options.threads < 1) impl_->options.threads = 1;
  impl_->store = std::move(store);
  impl_->check = std::move(check);
  impl_->log = std::move(log);
}

DbServer::~DbServer() { Stop(); }

bool DbServer::Start(std::string* error) {
  auto& m = *impl_;
  std::lock_guard<std::mutex> lock(m.stop_mu);
  // Also refuses a restart after Stop, because the io_context stays stopped.
  if (m.stopped || m.acceptor) {
    if (error) *error = "server already started or stopped";
    return false;
  }
  if (!kv::http::Listen(m.acceptor, m.io, m.options.address, m.options.port, error)) return false;
  // Asked of the socket, because with port 0 the system picks the number.
  m.bound_port = m.acceptor->local_endpoint().port();
  {
    std::lock_guard<std::mutex> g(m.gate->mu);
    // Opened before the first accept; until then the sessions' dispatches would drop their tasks.
    m.gate->running = true;
  }
  if (m.log) {
    // The log may outlive the server, so its callback must not keep Impl alive or rely on it being
    // there.
    std::weak_ptr<Impl> weak = impl_;
    m.log->SetDurableCallback([weak](uint64_t) {
      if (auto i = weak.lock()) i->OnDurable();
    });
  }
  // The pending accept gives io work before the threads start; run() would return at once without
  // any.
  m.Accept();
  for (int i = 0; i < m.options.threads; ++i) m.threads.emplace_back([&m] { m.io.run(); });
  return true;
}

void DbServer::GoAway(std::chrono::milliseconds wait) {
  auto& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.stop_mu);
    if (m.stopped || !m.acceptor) return;
    // Closed on an I/O thread so that no new connection comes in while the present ones finish.
    asio::post(m.io, [&m] {
      beast::error_code ec;
      if (m.acceptor) m.acceptor->close(ec);
    });
    // This list goes out of scope before the wait below; its references would otherwise keep open
    // above 0 until the time ran out.
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> g(m.mu);
      for (auto& [p, w] : m.sessions)
        if (auto s = w.lock()) live.push_back(s);
    }
    for (auto& s : live) asio::post(s->executor(), [s] { s->GoAway(); });
  }
  // Frames held for the log go once it is on disk; the closing handshakes follow.
  auto until = std::chrono::steady_clock::now() + wait;
  while (m.open.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Whoever has not finished within wait is cut off here. stop_mu is free again by now, as Stop
  // takes it itself.
  Stop();
}

void DbServer::Stop() {
  auto& m = *impl_;
  std::lock_guard<std::mutex> lock(m.stop_mu);
  if (m.stopped) return;
  m.stopped = true;
  // Detached first, so the log stops waking sessions that are about to be closed.
  if (m.log) m.log->SetDurableCallback({});
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> g(m.mu);
    for (auto& [p, w] : m.sessions) {
      if (auto s = w.lock()) live.push_back(s);
    }
  }
  if (m.acceptor) {
    asio::post(m.io, [&m] {
      beast::error_code ec;
      if (m.acceptor) m.acceptor->close(ec);
    });
  }
  // Posted straight to the executor and not through the gate, so closing the gate next does not
  // stop these.
  for (auto& s : live) asio::post(s->executor(), [s] { s->Kill(); });
  // Drops this function's references; with them held, open could not reach 0 in the wait below.
  live.clear();
  {
    std::lock_guard<std::mutex> g(m.gate->mu);
    m.gate->running = false;
  }
  // Let the sessions see their sockets closed, then stop.
  for (int i = 0; i < 100 && m.open.load() > 0 && !m.threads.empty(); ++i) {
    // At most 100 rounds of 5 ms, half a second in all; it ends sooner when the last session is
    // destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Makes run() return even with handlers still queued. The acceptor is reset only after the
  // threads have joined, because handlers on them test it.
  m.io.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.acceptor.reset();
}

uint16_t DbServer::port() const { return impl_->bound_port.load(); }

// Each counter is read on its own, so the numbers need not belong to the same instant.
DbServerStats DbServer::Stats() const {
  DbServerStats s;
  s.open = impl_->open.load();
  s.accepted = impl_->accepted.load();
  s.refused = impl_->refused.load();
  s.dropped_slow = impl_->dropped_slow.load();
  s.frames_in = impl_->frames_in.load();
  s.frames_out = impl_->frames_out.load();
  return s;
}

std::vector<std::string> DbServer::TakeLogLines() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  // Empties the list as it hands it out, which makes room again under the limit in Say.
  out.swap(impl_->lines);
  return out;
}

}  // namespace kv::db::net
