/*
 * Speaks a JSON protocol over one WebSocket connection for a tree-shaped database: reads, writes,
 * transactions and listeners. NetClient methods turn calls into Ops in State under its mutex; they
 * wait in a queue until the sign-in is answered, move to the sent map, and are matched to answers
 * by id. The socket work runs on an asio strand, while user callbacks leave through Dispatch to
 * the main or worker side. When a connection drops, State puts unanswered operations back in the
 * queue, reconnects with a growing delay, attaches the listeners again and reports just the
 * differences. Start must follow construction, and Close ends everything for good.
 */
#include <utility>  // before asio: this Boost with GCC 12 in C++20 needs it

#include "platform/db/net/net_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/db/net/protocol.h"
#include "platform/db/push_key.h"
#include "platform/db/tree.h"

namespace kv::db::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Segs = std::vector<std::string>;

// ------------------------------------------------------------------ NetIo

struct NetIo::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, so the threads survive idle periods
  // until Shutdown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Two 32-bit draws fill the low and high half of a 64-bit seed. The generator is shared by the
  // clients that use this NetIo.
  embedded::PushKeyGenerator keys{std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32)};

  // Tells the deleter whether it runs on a thread it would have to join; a thread cannot join
  // itself.
  bool OnOwnThread() const {
    for (const auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }
  // Stopping makes run() return without finishing queued handlers. The joins must come before the
  // Impl is deleted, since the threads still use io until they end.
  void Shutdown() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

NetIo::NetIo(int threads)
    : impl_(new Impl, [](Impl* p) {
        // The last owner may be a connection ending on one of the threads: join from elsewhere.
        if (p->OnOwnThread()) {
          // The detached thread owns p from here on: the calling handler can return, its io thread
          // can finish, and then the join succeeds.
          std::thread([p] {
            p->Shutdown();
            delete p;
          }).detach();
        } else {
          p->Shutdown();
          delete p;
        }
      }) {
  Impl* p = impl_.get();
  // Zero or a negative count still gives one thread, as without one no handler would run.
  for (int i = 0; i < std::max(1, threads); ++i) p->threads.emplace_back([p] { p->io.run(); });
}

// ------------------------------------------------------------------ state

// Named, not anonymous: NetClient::State holds a Link.
namespace client_internal {

Error Disconnected() { return Error{Error::kDisconnected, "connection closed"}; }

bool IsInfo(const Segs& s) { return !s.empty() && s[0] == ".info"; }

// One WebSocket connection attempt; its handlers run on the client's strand.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : ws(ex), resolver(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  tcp::resolver resolver;
  beast::flat_buffer buffer;
  // Frames to write, oldest first. The front one stays here until its write has completed.
  std::deque<std::shared_ptr<const std::string>> out;
  // A WebSocket stream allows one async_write at a time; this flag makes the later frames wait.
  bool writing = false;
  bool open = false;  // handshake done
  // Set once and never cleared. Late handlers check it and do nothing, and LinkDown returns early
  // when it is already set.
  bool dead = false;
};

}  // namespace client_internal
using namespace client_internal;

struct NetClient::State : std::enable_shared_from_this<NetClient::State> {
  // kConnecting spans the back-off wait, the TCP connect and the handshake up to an accepted
  // sign-in; operations are sent in kUp alone.
  enum class Phase { kDown, kConnecting, kUp };

  // One request from submission to answer. It sits in waiting, then in sent, and may go back to
  // waiting after a drop, keeping its id.
  struct Op {
    int64_t id = 0;
    // Client time in milliseconds before which the op is not sent; 0 means it is due already.
    int64_t due = 0;
    Json frame;                                   // without "id"
    std::function<void(const Json&)> on_answer;   // the whole answer frame (ok or error)
    bool resend = true;                           // sent again after a drop
    int64_t listen_id = 0;                        // a listen op: the listener it attaches
  };

  // A listener and two copies of what it observes: the state already reported, and the s_ fields
  // that collect the server's state while a listen is unanswered. Comparing the two after a
  // reconnect avoids reporting known data again.
  struct Sub {
    int64_t id = 0;
    std::string path;
    QuerySpec qs;
    EventType type = EventType::kValue;
    std::shared_ptr<ValueListener> on_value;
    std::shared_ptr<ChildListener> on_child;
    // Shared with events already posted, so clearing it silences those still in a queue after the
    // listener is removed.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    bool attached_once = false;  // its listen was sent on some connection
    bool syncing = false;        // listen sent on this connection, not yet acknowledged
    // What was reported: a value, or the children in query order.
    bool has_value = false;
    Json value;
    std::vector<std::string> keys;
    std::map<std::string, Json> vals;
    // Built while syncing.
    bool s_has_value = false;
    Json s_value;
    Json s_value_order;
    std::vector<std::string> s_keys;
    std::map<std::string, Json> s_vals;
  };

  struct InfoListener {
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<ValueListener> cb;
  };

  NetClientOptions options;
  Dispatch dispatch;
  std::shared_ptr<NetIo::Impl> io;  // before strand: outlives it
  // The connection's handlers run here: a strand when the NetIo has several threads; with
  // one thread the plain executor, so the frames of all its connections go out in the
  // order they were handed over (a strand would take turns with the others).
  asio::any_io_executor strand;
  // Queued completions hold this flag instead of State, so they can see that the client was closed
  // without keeping State alive.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex mu;  // guards what follows
  bool closed = false;
  bool fatal = false;  // the server refused this client for good (wrong admin key)
  Faults faults;
  Phase phase = Phase::kDown;
  std::shared_ptr<Link> link;
  // Number of the latest connection attempt; a delayed start compares its own number and gives up
  // if a newer attempt exists.
  uint64_t generation = 0;
  // One counter serves operations, listeners and handles. It starts at 1 because id 0 belongs to
  // the hello frame and handle 0 means no listener.
  int64_t next_id = 1;
  // Operations not yet sent, in the order they will go out.
  std::deque<Op> waiting;
  // Sent and unanswered, keyed by id. Ids rise with submission, so walking the map gives back that
  // order.
  std::map<int64_t, Op> sent;
  std::map<int64_t, std::shared_ptr<Sub>> subs;
  struct Held {
    int64_t due;
    Task task;
  };
  std::deque<Held> held;  // events held for the latency fault
  bool poll_scheduled = false;
  std::string uid;
  std::string token;
  // Server clock minus client clock, estimated from the sign-in answer and from each answered
  // Sync.
  int64_t offset_ms = 0;
  // Wait before the next reconnect; 0 means at once. A successful sign-in resets it.
  int backoff_ms = 0;
  std::string last_error;
  std::map<ListenerHandle, InfoListener> connected_listeners;
  std::mt19937 rng{std::random_device{}()};

  State(NetClientOptions o, Dispatch d)
      : options(std::move(o)),
        dispatch(std::move(d)),
        io(options.io ? options.io->impl() : NetIo(1).impl()),
        strand(io->threads.size() == 1 ? asio::any_io_executor(io->io.get_executor())
                                       : asio::any_io_executor(asio::make_strand(io->io))),
        token(options.token) {}

  int64_t Now() const { return dispatch.now_ms ? dispatch.now_ms() : WallNowMs(); }

  // ---------------------------------------------------------------- completions

  void PostCompletion(Task task, TaskHandle handle) {
    dispatch.post_worker([alive = alive, task = std::move(task), handle] {
      if (alive->load() && task) task();
      handle.Complete();
    });
  }

  // Events: at once, or held for the latency fault (mu held).
  void PostEventLocked(Task task) {
    // A non-empty held queue also captures new events, even once latency is back to 0; otherwise a
    // new event would overtake older ones still held.
    if (faults.latency_ms > 0 || !held.empty()) {
      held.push_back(Held{Now() + std::max<int64_t>(0, faults.latency_ms), std::move(task)});
      SchedulePollLocked();
      return;
    }
    dispatch.post_main(std::move(task));
  }

  // ---------------------------------------------------------------- sending

  // Queues op behind earlier ones; sends what is due (mu held).
  void SubmitLocked(Op op) {
    op.due = Now() + std::max<int64_t>(0, faults.latency_ms);
    // A listen op uses its listener's id as frame id, so the answer leads straight to the Sub.
    op.id = op.listen_id ? op.listen_id : next_id++;
    waiting.push_back(std::move(op));
    // Flushing before scheduling means that, with no latency and a live connection, the op goes
    // out now and no poll is needed.
    FlushLocked();
    SchedulePollLocked();
  }

  void FlushLocked() {
    if (phase != Phase::kUp || faults.offline || closed) return;
    int64_t now = Now();
    // Stops at the first op that is not due, even if later ones are, because operations must reach
    // the server in queue order.
    while (!waiting.empty() && waiting.front().due <= now) {
      Op op = std::move(waiting.front());
      waiting.pop_front();
      if (op.listen_id) {
        auto it = subs.find(op.listen_id);
        if (it == subs.end()) continue;  // removed before it was sent
        it->second->attached_once = true;
        // The collecting state is emptied before the frame leaves, as events for this listener may
        // come in before its answer.
        BeginSyncLocked(*it->second);
      }
      SendLocked(std::move(op));
    }
  }

  void SendLocked(Op op) {
    // The id goes into a copy, so op.frame stays as it was and can be sent again after a drop.
    Json frame = op.frame;
    frame["id"] = op.id;
    WriteLocked(Dump(frame));
    sent.emplace(op.id, std::move(op));
  }

  // Hands a frame to the current link, with mu held; without a link it is dropped. Posting moves
  // the work on Link::out to the strand and keeps the order of the calls.
  void WriteLocked(std::string text) {
    auto l = link;
    if (!l) return;
    auto msg = std::make_shared<const std::string>(std::move(text));
    asio::post(strand, [l, msg, weak = weak_from_this()] {
      if (l->dead) return;
      l->out.push_back(msg);
      if (auto s = weak.lock()) s->PumpWrites(l);
    });
  }

  // Writes the front frame, then calls itself from the completion until out is empty. Call it on
  // the strand. Frames queued before the handshake stay put because open is still false.
  void PumpWrites(const std::shared_ptr<Link>& l) {
    if (l->writing || l->out.empty() || l->dead || !l->open) return;
    l->writing = true;
    auto msg = l->out.front();
    l->ws.text(true);
    // The lambda holds msg because asio::buffer refers to the string without owning it, and the
    // bytes must live until the write completes.
    l->ws.async_write(asio::buffer(*msg), [l, msg, weak = weak_from_this()](beast::error_code ec, size_t) {
      l->writing = false;
      l->out.pop_front();
      auto s = weak.lock();
      if (!s) return;
      if (ec) return s->LinkDown(l, "write failed: " + ec.message());
      s->PumpWrites(l);
    });
  }

  // Starts the poll that serves due times; poll_scheduled keeps at most one outstanding. Ops alone
  // do not poll while the connection is down or offline, and the welcome schedules again once it
  // is up.
  void SchedulePollLocked() {
    if (poll_scheduled || closed) return;
    bool ops_waiting = !waiting.empty() && phase == Phase::kUp && !faults.offline;
    if (!ops_waiting && held.empty()) return;
    poll_scheduled = true;
    dispatch.post_main([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->Poll();
    });
  }

  void Poll() {
    std::lock_guard<std::mutex> lock(mu);
    poll_scheduled = false;
    if (closed) return;
    int64_t now = Now();
    // Held events leave in order when due. Going offline freezes them, and they go out on a poll
    // after the client is online again.
    while (!held.empty() && held.front().due <= now && !faults.offline) {
      dispatch.post_main(std::move(held.front().task));
      held.pop_front();
    }
    FlushLocked();
    // Reposts itself while something is still held or waiting, so the latency fault is timed by
    // turns of the main dispatcher and not by a timer.
    SchedulePollLocked();
  }

  // ---------------------------------------------------------------- connecting

  void ConnectLocked(int delay_ms) {
    if (closed || fatal || faults.offline || phase != Phase::kDown) return;
    phase = Phase::kConnecting;
    auto l = std::make_shared<Link>(strand);
    link = l;
    uint64_t gen = ++generation;
    // Handlers keep the Link alive but not State, so a pending connect does not hold on to an
    // abandoned client.
    auto weak = weak_from_this();
    auto start = [l, weak, gen] {
      auto s = weak.lock();
      if (!s || l->dead) return;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        // Going offline and online during a back-off starts a newer attempt, and this one must not
        // connect beside it.
        if (s->generation != gen) return;
      }
      l->resolver.async_resolve(s->options.host, std::to_string(s->options.port),
                                [l, weak](beast::error_code ec, tcp::resolver::results_type results) {
                                  auto s = weak.lock();
                                  if (!s) return;
                                  if (ec) return s->LinkDown(l, "cannot resolve the server: " + ec.message());
                                  // One limit of ten seconds for the connect; on expiry it fails
                                  // and LinkDown plans the next attempt.
                                  beast::get_lowest_layer(l->ws).expires_after(std::chrono::seconds(10));
                                  beast::get_lowest_layer(l->ws).async_connect(
                                      results, [l, weak](beast::error_code ec2, const tcp::endpoint&) {
                                        auto s = weak.lock();
                                        if (!s) return;
                                        if (ec2) return s->LinkDown(l, "cannot connect: " + ec2.message());
                                        s->Handshake(l);
                                      });
                                });
    };
    if (delay_ms <= 0) {
      // Posted even without a delay: the caller holds mu and start locks it too, so an inline call
      // would deadlock.
      asio::post(strand, start);
    } else {
      auto t = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(delay_ms));
      // The handler holds the timer itself; if the last reference went away here, the wait would
      // be cancelled.
      t->async_wait([t, start](beast::error_code ec) {
        if (!ec) start();
      });
    }
  }

  // Runs on the strand once TCP is connected: sets up the stream, performs the WebSocket upgrade,
  // then sends hello as the first frame and starts the read loop.
  void Handshake(const std::shared_ptr<Link>& l) {
    beast::error_code ec;
    beast::get_lowest_layer(l->ws).socket().set_option(tcp::no_delay(true), ec);
    // The connect limit must be lifted here, as the WebSocket stream has its own timeouts and the
    // old deadline would still cut the connection.
    beast::get_lowest_layer(l->ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // With no idle limit and no pings, a quiet connection stays open as long as the socket reports
    // no error.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    l->ws.set_option(t);
    l->ws.read_message_max(options.max_frame_bytes);
    l->ws.auto_fragment(false);
    std::string host = options.host + ":" + std::to_string(options.port);
    l->ws.async_handshake(host, "/", [l, weak = weak_from_this()](beast::error_code ec2) {
      auto s = weak.lock();
      if (!s) return;
      if (ec2) return s->LinkDown(l, "handshake failed: " + ec2.message());
      l->open = true;
      Json hello = {{"op", "hello"}, {"v", kProtocolVersion}, {"id", 0}, {"batch", true}};
      {
        // Credentials are read at this point and not when the attempt began, so a token set during
        // the connect or back-off is used. An admin key takes precedence over a token.
        std::lock_guard<std::mutex> lock(s->mu);
        if (!s->options.admin_key.empty()) {
          hello["admin_key"] = s->options.admin_key;
        } else if (!s->token.empty()) {
          hello["token"] = s->token;
        }
        s->hello_sent_ms = s->Now();
      }
      // Placed in front so that hello goes out before anything already queued on this link.
      l->out.push_front(std::make_shared<const std::string>(Dump(hello)));
      s->PumpWrites(l);
      s->Read(l);
    });
  }

  // Client time at which hello was queued; the welcome uses it to estimate the round trip.
  int64_t hello_sent_ms = 0;

  // Reads one message, handles it and starts the next read, so frames are handled one after
  // another. The loop ends on an error or once the link is dead.
  void Read(const std::shared_ptr<Link>& l) {
    l->buffer.clear();
    l->ws.async_read(l->buffer, [l, weak = weak_from_this()](beast::error_code ec, size_t) {
      auto s = weak.lock();
      if (!s) return;
      if (ec) {
        std::string why = "connection lost: " + ec.message();
        // A close frame from the server carries a code and a reason, which say more than the plain
        // socket error.
        if (l->ws.reason().code != websocket::close_code::none) {
          why = "server closed the connection (" + std::to_string(l->ws.reason().code) + " " +
                std::string(l->ws.reason().reason.c_str()) + ")";
        }
        return s->LinkDown(l, why);
      }
      s->OnFrame(l, beast::buffers_to_string(l->buffer.data()));
      if (!l->dead) s->Read(l);
    });
  }

  // On the strand: a connection attempt failed or a connection ended.
  void LinkDown(const std::shared_ptr<Link>& l, const std::string& why) {
    if (l->dead) return;
    l->dead = true;
    beast::error_code ec;
    beast::get_lowest_layer(l->ws).socket().close(ec);
    std::vector<Task> fails;
    std::lock_guard<std::mutex> lock(mu);
    // Close and SetFaults detach the link and do this work themselves; a link that is no longer
    // current must not disturb the state.
    if (link != l) return;
    link.reset();
    bool was_up = phase == Phase::kUp;
    phase = Phase::kDown;
    if (!was_up) last_error = why;
    // Sent, unanswered: back to the front of the queue, in order; listens are attached
    // again from the listeners themselves.
    std::deque<Op> again;
    for (auto& [id, op] : sent) {
      if (op.listen_id) continue;
      if (op.resend) {
        // These already served their latency; at the front of the queue, a later due time would
        // block the operations behind them.
        op.due = 0;
        again.push_back(std::move(op));
      } else if (op.on_answer) {
        op.on_answer(Json{{"error", {{"code", "disconnected"}, {"message", "connection lost: " + why}}}});
      }
    }
    sent.clear();
    // Pushed in reverse to keep the order: sent 4 and 6 with 7 waiting becomes 4, 6, 7.
    for (auto it = again.rbegin(); it != again.rend(); ++it) waiting.push_front(std::move(*it));
    for (auto& [id, sub] : subs) sub->syncing = false;
    if (was_up) ConnectedChangedLocked(false);
    if (closed || fatal || faults.offline) return;
    // Uses the stored delay and then raises it: the first retry is immediate, the next waits about
    // backoff_min_ms, and each later one doubles up to backoff_max_ms.
    int delay = backoff_ms;
    backoff_ms = backoff_ms == 0 ? options.backoff_min_ms : std::min(backoff_ms * 2, options.backoff_max_ms);
    // Spreads the wait between about 75% and 125%, so clients dropped together do not return
    // together: 1000 gives 750 plus 0 to 500.
    if (delay > 0) delay = delay * 3 / 4 + static_cast<int>(rng() % static_cast<unsigned>(delay / 2 + 1));
    ConnectLocked(delay);
  }

  // Tells the .info/connected listeners through the main dispatcher directly, so the latency fault
  // does not delay it. The active flag is checked again when the event runs.
  void ConnectedChangedLocked(bool connected) {
    for (const auto& [h, l] : connected_listeners) {
      dispatch.post_main([l = l, connected] {
        if (l.active->load()) (*l.cb)(Error{}, DataSnapshot(".info/connected", Json(connected)));
      });
    }
  }

  // ---------------------------------------------------------------- receiving

  // A message is one frame, or a batch of them (a JSON array) handled one by one in order.
  void OnFrame(const std::shared_ptr<Link>& l, const std::string& text) {
    // Parsing without exceptions gives a discarded value for malformed text; that is neither array
    // nor object, so the message is ignored.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_array()) {
      for (const Json& one : j) {
        if (one.is_object()) OnOne(l, one);
      }
    } else if (j.is_object()) {
      OnOne(l, j);
    }
  }

  // Sorts one frame by its fields: an event, a closing notice, or an answer matched by id. Frames
  // from a link that is no longer current, or after Close, are ignored.
  void OnOne(const std::shared_ptr<Link>& l, const Json& j) {
    std::vector<std::function<void()>> after;  // answers, run once the lock is released
    {
      std::lock_guard<std::mutex> lock(mu);
      if (link != l || closed) return;
      if (auto ev = j.find("ev"); ev != j.end() && ev->is_string()) {
        OnEventLocked(j, ev->get<std::string>());
      } else if (auto op = j.find("op"); op != j.end() && *op == "closing") {
        const Json& e = j["error"];
        last_error = e.is_object() ? e.value("message", std::string()) : std::string();
        // Stops LinkDown from reconnecting, since the same credentials would be refused again.
        if (e.is_object() && e.value("code", std::string()) == "permission_denied") fatal = true;
      } else if (auto idit = j.find("id"); idit != j.end() && idit->is_number_integer()) {
        int64_t id = idit->get<int64_t>();
        // Id 0 answers hello, and counts just while the sign-in is pending.
        if (id == 0 && phase == Phase::kConnecting) {
          OnWelcomeLocked(j);
        } else if (auto it = sent.find(id); it != sent.end()) {
          Op op = std::move(it->second);
          sent.erase(it);
          if (op.listen_id) {
            OnListenAnswerLocked(op.listen_id, j);
          } else if (op.on_answer) {
            after.push_back([f = std::move(op.on_answer), j] { f(j); });
          }
        }
      }
    }
    // Answers run without mu because they may lock it themselves, as the one from Sync does; the
    // mutex is not recursive.
    for (auto& f : after) f();
  }

  void OnWelcomeLocked(const Json& j) {
    // The phase stays kConnecting after a refusal, so no queued operation is sent on this link.
    if (!j.value("ok", false)) {
      last_error = j.contains("error") ? j["error"].value("message", std::string()) : "sign-in refused";
      return;
    }
    phase = Phase::kUp;
    backoff_ms = 0;
    uid = j.value("uid", std::string());
    if (j.contains("note")) last_error = j["note"].get<std::string>();
    if (j.contains("time") && j["time"].is_number_integer()) {
      int64_t now = Now();
      int64_t rtt = std::max<int64_t>(0, now - hello_sent_ms);
      // Assumes the server read its clock halfway through the round trip. Hello at 1000, answer at
      // 1040 and server time 5000 give 5000 + 20 - 1040 = 3980.
      offset_ms = j["time"].get<int64_t>() + rtt / 2 - now;
    }
    // Listeners first, then the operations that waited, in order.
    for (auto& [id, sub] : subs) {
      // A listener never sent before still has its listen op in waiting; sending it here as well
      // would attach it twice.
      if (!sub->attached_once) continue;
      BeginSyncLocked(*sub);
      Op op;
      op.id = id;
      op.listen_id = id;
      op.frame = ListenFrame(*sub);
      SendLocked(std::move(op));
    }
    ConnectedChangedLocked(true);
    FlushLocked();
    SchedulePollLocked();
  }

  static Json ListenFrame(const Sub& sub) {
    Json f = {{"op", "listen"}, {"path", sub.path}, {"kind", sub.type == EventType::kValue ? "value" : "children"}};
    if (!QueryIsDefault(sub.qs)) f["q"] = QueryToJson(sub.qs);
    return f;
  }

  // Clears the collecting copy and keeps the reported one, which the listen answer is compared
  // against.
  void BeginSyncLocked(Sub& sub) {
    sub.syncing = true;
    sub.s_has_value = false;
    sub.s_value = Json();
    sub.s_keys.clear();
    sub.s_vals.clear();
  }

  // Moves or inserts key right after prev. An empty prev means first, and an unknown prev means
  // last. With a, b, c, placing a after c first removes it and then gives b, c, a.
  static void Place(std::vector<std::string>& keys, const std::string& key, const std::string& prev) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    if (prev.empty()) {
      keys.insert(keys.begin(), key);
      return;
    }
    auto it = std::find(keys.begin(), keys.end(), prev);
    keys.insert(it == keys.end() ? keys.end() : it + 1, key);
  }

  // The key just before this one, or an empty string when it is first or absent; the reverse of
  // what Place takes.
  static std::string PrevOf(const std::vector<std::string>& keys, const std::string& key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.begin() || it == keys.end() ? std::string() : *(it - 1);
  }

  std::string ChildPath(const Sub& sub, const std::string& key) const {
    return sub.path.empty() ? key : sub.path + "/" + key;
  }

  void DeliverChildLocked(const Sub& sub, EventType type, const std::string& key, const Json& value,
                          const std::string& prev) {
    // A child listener receives one kind of event, but its keys and values are updated by all
    // kinds, as the comparison after a reconnect needs them complete.
    if (sub.type != type) return;
    PostEventLocked([active = sub.active, cb = sub.on_child, snap = DataSnapshot(ChildPath(sub, key), value), prev] {
      if (active->load()) (*cb)(Error{}, snap, prev);
    });
  }

  // The child order travels as a list of keys beside the value; entries that are not strings are
  // skipped.
  void DeliverValueLocked(const Sub& sub, const Json& value, const Json& order) {
    std::vector<std::string> keys;
    if (order.is_array()) {
      for (const auto& k : order) {
        if (k.is_string()) keys.push_back(k.get<std::string>());
      }
    }
    PostEventLocked([active = sub.active, cb = sub.on_value, snap = DataSnapshot(sub.path, value, std::move(keys))] {
      if (active->load()) (*cb)(Error{}, snap);
    });
  }

  void OnEventLocked(const Json& j, const std::string& ev) {
    if (!j.contains("l") || !j["l"].is_number_integer()) return;
    auto it = subs.find(j["l"].get<int64_t>());
    // Events for a removed listener can still be on the way and are ignored.
    if (it == subs.end()) return;
    Sub& sub = *it->second;
    const Json value = j.contains("value") ? j["value"] : Json();
    if (ev == "value") {
      Json order = j.contains("order") ? j["order"] : Json();
      // Until the listen is answered, events describe the state at attach time. They are
      // collected, and OnListenAnswerLocked decides what to report.
      if (sub.syncing) {
        sub.s_has_value = true;
        sub.s_value = value;
        sub.s_value_order = order;
        return;
      }
      sub.has_value = true;
      sub.value = value;
      DeliverValueLocked(sub, value, order);
      return;
    }
    std::string key = j.value("key", std::string());
    std::string prev = j.contains("prev") && j["prev"].is_string() ? j["prev"].get<std::string>() : std::string();
    if (key.empty()) return;
    // The same bookkeeping serves both copies; while syncing it fills the s_ fields and nothing is
    // delivered.
    auto& keys = sub.syncing ? sub.s_keys : sub.keys;
    auto& vals = sub.syncing ? sub.s_vals : sub.vals;
    if (ev == "added" || ev == "changed") {
      Place(keys, key, prev);
      vals[key] = value;
      if (!sub.syncing) DeliverChildLocked(sub, ev == "added" ? EventType::kChildAdded : EventType::kChildChanged, key,
                                           value, prev);
    } else if (ev == "removed") {
      keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
      vals.erase(key);
      if (!sub.syncing) DeliverChildLocked(sub, EventType::kChildRemoved, key, value, "");
    }
  }

  // Ends the syncing phase of a listener. A refusal reports the error and removes the listener, so
  // it is not attached again on the next connection; an acceptance reports what differs from the
  // state last reported.
  void OnListenAnswerLocked(int64_t id, const Json& j) {
    auto it = subs.find(id);
    if (it == subs.end()) return;
    Sub& sub = *it->second;
    if (!j.value("ok", false)) {
      Error e = ErrorOf(j);
      auto snap = DataSnapshot(sub.path, Json());
      if (sub.on_value) {
        PostEventLocked([active = sub.active, cb = sub.on_value, e, snap] {
          if (active->load()) (*cb)(e, snap);
        });
      } else {
        PostEventLocked([active = sub.active, cb = sub.on_child, e, snap] {
          if (active->load()) (*cb)(e, snap, "");
        });
      }
      // Comes last because sub refers into the entry being erased; the posted event holds its own
      // copies.
      subs.erase(it);
      return;
    }
    if (!sub.syncing) return;
    sub.syncing = false;
    if (sub.type == EventType::kValue) {
      Json v = sub.s_has_value ? sub.s_value : Json();
      // The first answer is always reported, even for a null value, as has_value is still false.
      // After a reconnect an equal value stays silent.
      if (!sub.has_value || !(v == sub.value)) {
        sub.has_value = true;
        sub.value = v;
        DeliverValueLocked(sub, v, sub.s_value_order);
      }
      return;
    }
    // What changed between what was reported and the server's state now.
    for (const auto& k : sub.keys) {
      // A removed child is reported with its last known value. If a and b were reported and the
      // server now has b and c, a is removed, c is added, and b is changed if its value differs.
      if (!sub.s_vals.count(k)) DeliverChildLocked(sub, EventType::kChildRemoved, k, sub.vals[k], "");
    }
    for (const auto& k : sub.s_keys) {
      if (!sub.vals.count(k)) DeliverChildLocked(sub, EventType::kChildAdded, k, sub.s_vals[k], PrevOf(sub.s_keys, k));
    }
    for (const auto& k : sub.s_keys) {
      auto old = sub.vals.find(k);
      if (old != sub.vals.end() && !(old->second == sub.s_vals[k])) {
        DeliverChildLocked(sub, EventType::kChildChanged, k, sub.s_vals[k], PrevOf(sub.s_keys, k));
      }
    }
    // The collected state becomes the reported one after the loops above, which need both.
    sub.keys = std::move(sub.s_keys);
    sub.vals = std::move(sub.s_vals);
    sub.s_keys.clear();
    sub.s_vals.clear();
  }

  static Error ErrorOf(const Json& answer) {
    // The conditional yields a temporary Json, a copy or a null, which the reference keeps alive
    // to the end of the function.
    const Json& e = answer.contains("error") ? answer["error"] : Json();
    if (!e.is_object()) return Error{Error::kFault, "malformed answer from the server"};
    std::string code = e.value("code", std::string("fault"));
    // Falls back to the code when the server sends no usable message text.
    std::string message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : code;
    return Error{ErrorCodeFromText(code), message};
  }
};

// ------------------------------------------------------------------ NetClient

namespace {

// Splits path and turns value into its stored form, or fails with a message.
bool StoredWrite(const std::string& path, const Json& value, Segs& segs, Json& stored, std::string* err) {
  if (!SplitPath(path, segs, err)) return false;
  if (IsInfo(segs)) {
    *err = "cannot write to " + path;
    return false;
  }
  bool sv = false;
  // The depth of the path goes along with the value, so Normalize knows how deep in the tree the
  // value will sit.
  return tree::Normalize(value, static_cast<int>(segs.size()), stored, sv, err);
}

std::string PathText(const std::string& p) { return p.empty() ? "/" : p; }

}  // namespace

// Returns without waiting for the connection; operations made before the sign-in are queued and
// sent after it.
Database ConnectNetwork(NetClientOptions options, Dispatch dispatch) {
  auto c = std::make_shared<NetClient>(std::move(options), std::move(dispatch));
  c->Start();
  return Database(c);
}

// Gives null when the database runs on another kind of backend.
std::shared_ptr<NetClient> NetClientOf(const Database& db) {
  return std::dynamic_pointer_cast<NetClient>(db.backend_ptr());
}

NetClient::NetClient(NetClientOptions options, Dispatch dispatch)
    : st_(std::make_shared<State>(std::move(options), std::move(dispatch))) {}

NetClient::~NetClient() { Close(); }

void NetClient::Start() {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->ConnectLocked(0);
}

// Ends the client for good; further calls return at the closed check. Under the lock it just
// detaches state, then silences listeners and closes the socket on the strand.
void NetClient::Close() {
  std::shared_ptr<Link> l;
  // Moved here so their callbacks are destroyed after mu is released. Emptying the queues also
  // breaks ownership cycles, as many on_answer functions hold State by shared_ptr.
  std::map<int64_t, std::shared_ptr<State::Sub>> subs;
  std::deque<State::Op> waiting;
  std::map<int64_t, State::Op> sent;
  std::map<ListenerHandle, State::InfoListener> info;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    st_->alive->store(false);
    l = std::move(st_->link);
    st_->phase = State::Phase::kDown;
    subs.swap(st_->subs);
    waiting.swap(st_->waiting);
    sent.swap(st_->sent);
    info.swap(st_->connected_listeners);
    st_->held.clear();
  }
  for (auto& [id, s] : subs) s->active->store(false);
  for (auto& [h, i] : info) i.active->store(false);
  if (l) {
    asio::post(st_->strand, [l] {
      // Set before the socket closes, so the failing read finds the link dead and LinkDown does
      // nothing.
      l->dead = true;
      beast::error_code ec;
      beast::get_lowest_layer(l->ws).socket().close(ec);
    });
  }
}

void NetClient::SetToken(const std::string& token) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->token == token) return;
    st_->token = token;
    // The token is stored either way, but with an admin key hello does not send it, so
    // reconnecting would change nothing.
    if (st_->closed || !st_->options.admin_key.empty()) return;
    l = st_->link;
  }
  // Its end reconnects (at once: the back-off was reset by the last sign-in) with the new token.
  if (l) {
    asio::post(st_->strand, [l] {
      beast::error_code ec;
      // Unlike in Close, dead stays false here: the pending read must fail into LinkDown, which
      // requeues operations and reconnects.
      beast::get_lowest_layer(l->ws).socket().close(ec);
    });
  }
}

std::string NetClient::AuthUid() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->uid;
}

bool NetClient::Connected() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->phase == State::Phase::kUp;
}

// True when no answer is awaited and no op is ready to go. An op still held back by latency counts
// as idle, and so does a client that is closed, offline or refused, because it cannot make
// progress.
bool NetClient::Idle() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->closed || st_->faults.offline || st_->fatal) return true;
  if (st_->phase != State::Phase::kUp || !st_->sent.empty()) return false;
  int64_t now = st_->Now();
  return st_->waiting.empty() || st_->waiting.front().due > now;
}

std::string NetClient::LastServerError() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->last_error;
}

// Sends a ping and completes the handle when its answer arrives. Closed or offline it completes at
// once, as no answer could come.
TaskHandle NetClient::Sync() {
  TaskHandle h;
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->closed || st_->faults.offline) {
    h.Complete();
    return h;
  }
  State::Op op;
  op.frame = {{"op", "ping"}};
  // The answer carries the server's clock: the offset follows it as at sign-in, so a
  // client clock that runs at another rate than the server's stays in step.
  const int64_t sent_ms = st_->Now();
  std::weak_ptr<State> weak = st_;
  op.on_answer = [h, weak, sent_ms](const Json& a) {
    // Holds State weakly, so an unanswered ping does not keep the client alive.
    if (auto s = weak.lock(); s && a.contains("time") && a["time"].is_number_integer()) {
      std::lock_guard<std::mutex> lock(s->mu);
      const int64_t now = s->Now();
      s->offset_ms = a["time"].get<int64_t>() + std::max<int64_t>(0, now - sent_ms) / 2 - now;
    }
    h.Complete();
  };
  op.due = 0;
  op.id = st_->next_id++;
  // Not delayed by the latency fault: it only marks how far the server has answered.
  if (st_->phase == State::Phase::kUp) {
    st_->SendLocked(std::move(op));
  } else {
    // Goes to the front because a delayed op ahead of it would hold it back.
    st_->waiting.push_front(std::move(op));
  }
  return h;
}

Faults NetClient::GetFaults() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->faults;
}

// Replaces the fault settings and acts on a change of offline. Setting the same offline value
// again neither drops nor opens a connection.
void NetClient::SetFaults(const Faults& f) {
  std::shared_ptr<Link> drop;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    bool was_offline = st_->faults.offline;
    st_->faults = f;
    if (st_->faults.fail_next < 0) st_->faults.fail_next = 0;
    if (!st_->closed && f.offline && !was_offline) {
      // A real disconnect; the link's end puts what was sent back in the queue.
      if (st_->phase == State::Phase::kUp) st_->ConnectedChangedLocked(false);
      drop = st_->link;
      st_->phase = State::Phase::kDown;
      // Detached here, so LinkDown will ignore this link; that is why the requeueing is done in
      // this method too.
      st_->link.reset();
      std::deque<State::Op> again;
      for (auto& [id, op] : st_->sent) {
        if (!op.listen_id && op.resend) again.push_back(std::move(op));
      }
      st_->sent.clear();
      for (auto it = again.rbegin(); it != again.rend(); ++it) st_->waiting.push_front(std::move(*it));
      for (auto& [id, sub] : st_->subs) sub->syncing = false;
    } else if (!st_->closed && !f.offline && was_offline) {
      // Coming back online skips any back-off built up earlier.
      st_->backoff_ms = 0;
      st_->ConnectLocked(0);
    }
    st_->SchedulePollLocked();
  }
  if (drop) {
    asio::post(st_->strand, [drop] {
      drop->dead = true;
      beast::error_code ec;
      beast::get_lowest_layer(drop->ws).socket().close(ec);
    });
  }
}

std::string NetClient::NewPushKey() {
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    // Uses the estimated server time, so keys from clients with different clocks follow roughly
    // one timeline.
    now = st_->Now() + st_->offset_ms;
  }
  return st_->io->keys.Next(now);
}

// Reports a result that needs no server by the same worker path as a real answer. An empty Error
// reports success.
TaskHandle NetClient::Fail(const Error& error, Completion done) {
  TaskHandle h;
  st_->PostCompletion(done ? Task([done, error] { done(error); }) : Task(), h);
  return h;
}

// Settles bad paths, .info paths, a closed client and injected failures locally, in that order;
// the rest becomes a get op whose answer is turned into a snapshot.
TaskHandle NetClient::Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) {
  TaskHandle h;
  Segs segs;
  std::string err;
  auto st = st_;
  auto finish = [st, done, h, path](const Error& e, DataSnapshot snap) {
    st->PostCompletion(done ? Task([done, e, snap = std::move(snap)] { done(e, snap); }) : Task(), h);
  };
  if (!SplitPath(path, segs, &err)) {
    finish(Error{Error::kInvalidArgument, err}, DataSnapshot(path, Json()));
    return h;
  }
  std::lock_guard<std::mutex> lock(st_->mu);
  if (IsInfo(segs)) {  // answered here, also while offline
    // Stays null for .info paths other than the two known here.
    Json v;
    if (segs.size() == 2 && segs[1] == "connected") v = st_->phase == State::Phase::kUp;
    if (segs.size() == 2 && segs[1] == "serverTimeOffset") v = st_->offset_ms;
    finish(Error{}, DataSnapshot(path, v));
    return h;
  }
  if (st_->closed) {
    finish(Disconnected(), DataSnapshot(path, Json()));
    return h;
  }
  if (st_->faults.fail_next > 0) {
    // Each failed call uses up one injected failure; reads, writes and transactions draw on the
    // same counter.
    --st_->faults.fail_next;
    finish(Error{Error::kFault, "injected failure"}, DataSnapshot(path, Json()));
    return h;
  }
  State::Op op;
  op.frame = {{"op", "get"}, {"path", path}};
  if (!QueryIsDefault(qs)) op.frame["q"] = QueryToJson(qs);
  op.on_answer = [finish, path](const Json& a) {
    if (!a.value("ok", false)) return finish(State::ErrorOf(a), DataSnapshot(path, Json()));
    std::vector<std::string> order;
    if (a.contains("order") && a["order"].is_array()) {
      for (const auto& k : a["order"]) {
        if (k.is_string()) order.push_back(k.get<std::string>());
      }
    }
    finish(Error{}, DataSnapshot(path, a.contains("value") ? a["value"] : Json(), std::move(order)));
  };
  st_->SubmitLocked(std::move(op));
  return h;
}

namespace {

// Common path of Set and Update. Arguments are checked before it is called, so an invalid write
// does not use up an injected failure.
TaskHandle SubmitWrite(const std::shared_ptr<NetClient::State>& st, Json frame, Completion done) {
  TaskHandle h;
  auto finish = [st, done, h](const Error& e) { st->PostCompletion(done ? Task([done, e] { done(e); }) : Task(), h); };
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->closed) {
    finish(Disconnected());
    return h;
  }
  if (st->faults.fail_next > 0) {
    --st->faults.fail_next;
    finish(Error{Error::kFault, "injected failure"});
    return h;
  }
  NetClient::State::Op op;
  op.frame = std::move(frame);
  op.on_answer = [finish](const Json& a) { finish(a.value("ok", false) ? Error{} : NetClient::State::ErrorOf(a)); };
  st->SubmitLocked(std::move(op));
  return h;
}

}  // namespace

TaskHandle NetClient::Set(const std::string& path, const Json& value, Completion done) {
  Segs segs;
  Json stored;
  std::string err;
  if (!StoredWrite(path, value, segs, stored, &err)) return Fail(Error{Error::kInvalidArgument, err}, std::move(done));
  // Sends the normalized form and not the caller's value.
  return SubmitWrite(st_, Json{{"op", "set"}, {"path", path}, {"value", std::move(stored)}}, std::move(done));
}

// Checks each entry before sending anything, so one bad path or value rejects the whole update.
// The paths sent are relative to the base.
TaskHandle NetClient::Update(const std::string& path, const Json& path_to_value, Completion done) {
  Segs base;
  std::string err;
  if (!SplitPath(path, base, &err)) return Fail(Error{Error::kInvalidArgument, err}, std::move(done));
  if (!path_to_value.is_object()) {
    return Fail(Error{Error::kInvalidArgument, "update takes an object of paths to values"}, std::move(done));
  }
  Json values = Json::object();
  std::vector<Segs> all;
  for (auto it = path_to_value.begin(); it != path_to_value.end(); ++it) {
    Segs segs;
    Json stored;
    std::string full = path.empty() ? it.key() : path + "/" + it.key();
    if (!StoredWrite(full, it.value(), segs, stored, &err)) return Fail(Error{Error::kInvalidArgument, err}, std::move(done));
    // Drops the base segments: base a/b with key c/d splits into a, b, c, d and leaves c, d.
    all.push_back(std::vector<std::string>(segs.begin() + static_cast<long>(base.size()), segs.end()));
    values[tree::Join(all.back())] = std::move(stored);
  }
  // Sorting places a path directly before those that extend it, so comparing neighbours finds any
  // overlap: a, a/b and b fail on a and a/b. Equal paths are caught the same way.
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) {
    const Segs& a = all[i - 1];
    const Segs& b = all[i];
    if (a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin())) {
      return Fail(Error{Error::kInvalidArgument, "update paths overlap: " + tree::Join(a) + " and " + tree::Join(b)},
                  std::move(done));
    }
  }
  // An empty update succeeds here without a round trip.
  if (values.empty()) return Fail(Error{}, std::move(done));
  return SubmitWrite(st_, Json{{"op", "update"}, {"path", tree::Join(base)}, {"values", std::move(values)}},
                     std::move(done));
}

namespace {

// One transaction: read, run the handler, send the result with the value it saw.
struct Txn : std::enable_shared_from_this<Txn> {
  std::shared_ptr<NetClient::State> st;
  std::string path;
  Segs segs;
  TransactionHandler handler;
  TransactionCompletion done;
  TaskHandle handle;
  // Handler calls so far, compared with kMaxTransactionRuns after an uncommitted answer.
  int runs = 0;

  void Finish(const Error& e, bool committed, Json value) {
    st->PostCompletion(
        done ? Task([done = done, e, committed, snap = DataSnapshot(path, std::move(value))] { done(e, committed, snap); })
             : Task(),
        handle);
  }

  // Returns false on a closed client, and the caller then reports it. It locks mu, so it must not
  // be called with mu held.
  bool Submit(Json frame, std::function<void(const Json&)> on_answer) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->closed) return false;
    NetClient::State::Op op;
    op.frame = std::move(frame);
    op.on_answer = std::move(on_answer);
    st->SubmitLocked(std::move(op));
    return true;
  }

  void Start(bool first_run_null) {
    // Skips the read and guesses null. If the server holds something else, the uncommitted answer
    // brings the real value and the handler runs again.
    if (first_run_null) return Run(Json());
    auto self = shared_from_this();
    if (!Submit(Json{{"op", "get"}, {"path", path}}, [self](const Json& a) {
          if (!a.value("ok", false)) return self->Finish(NetClient::State::ErrorOf(a), false, Json());
          Json v = a.contains("value") ? a["value"] : Json();
          // Answers arrive on an io thread; the user's handler is moved to a worker so it does not
          // hold up the connection.
          self->st->dispatch.post_worker([self, v] { self->Run(v); });
        })) {
      Finish(Disconnected(), false, Json());
    }
  }

  // On a worker task.
  void Run(const Json& current) {
    if (!st->alive->load()) return handle.Complete();
    ++runs;
    std::optional<Json> result;
    try {
      result = handler(current);
    } catch (const std::exception& ex) {
      return Finish(Error{Error::kAborted, std::string("transaction handler failed: ") + ex.what()}, false, current);
    }
    // An empty optional is the handler's way to abort; nothing is sent.
    if (!result) return Finish(Error{Error::kAborted, "transaction aborted"}, false, current);
    Json stored;
    bool sv = false;
    std::string err;
    if (!tree::Normalize(*result, static_cast<int>(segs.size()), stored, sv, &err)) {
      return Finish(Error{Error::kInvalidArgument, err}, false, current);
    }
    auto self = shared_from_this();
    // For a counter at 5 this sends seen 5 and value 6. If the answer is uncommitted and carries
    // 7, the next round sends seen 7 and value 8.
    bool ok = Submit(Json{{"op", "txn"}, {"path", path}, {"seen", current}, {"value", std::move(stored)}},
                     [self, current](const Json& a) {
                       if (!a.value("ok", false)) return self->Finish(NetClient::State::ErrorOf(a), false, current);
                       Json v = a.contains("value") ? a["value"] : Json();
                       if (a.value("committed", false)) return self->Finish(Error{}, true, std::move(v));
                       if (self->runs >= kMaxTransactionRuns) {
                         return self->Finish(Error{Error::kTooManyRetries,
                                                   "transaction on " + PathText(self->path) + " saw a changed value " +
                                                       std::to_string(kMaxTransactionRuns) + " times"},
                                             false, std::move(v));
                       }
                       self->st->dispatch.post_worker([self, v] { self->Run(v); });
                     });
    if (!ok) Finish(Disconnected(), false, current);
  }
};

}  // namespace

TaskHandle NetClient::Transaction(const std::string& path, TransactionHandler handler, TransactionCompletion done) {
  auto t = std::make_shared<Txn>();
  t->st = st_;
  t->path = path;
  t->handler = std::move(handler);
  t->done = std::move(done);
  std::string err;
  if (!SplitPath(path, t->segs, &err) || IsInfo(t->segs) || !t->handler) {
    t->Finish(Error{Error::kInvalidArgument, err.empty() ? "invalid transaction on " + PathText(path) : err}, false,
              Json());
    return t->handle;
  }
  // Copied out under the lock, because Start takes mu again and must be called after its release.
  bool first_null = false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->closed) {
      t->Finish(Disconnected(), false, Json());
      return t->handle;
    }
    if (st_->faults.fail_next > 0) {
      --st_->faults.fail_next;
      t->Finish(Error{Error::kFault, "injected failure"}, false, Json());
      return t->handle;
    }
    first_null = st_->faults.transaction_first_run_null;
  }
  if (first_null) {
    // Run calls the handler directly on this path, so it is started from a worker.
    st_->dispatch.post_worker([t] { t->Start(true); });
  } else {
    t->Start(false);
  }
  return t->handle;
}

// Registers a listener and queues its listen op. The handle is the listener's id, or 0 when
// nothing stays registered: a closed client, bad arguments, or a .info path that gives at most one
// event.
ListenerHandle NetClient::Listen(const std::string& path, const QuerySpec& qs, EventType type, ValueListener on_value,
                                 ChildListener on_child) {
  auto sub = std::make_shared<State::Sub>();
  sub->path = path;
  sub->qs = qs;
  sub->type = type;
  if (on_value) sub->on_value = std::make_shared<ValueListener>(std::move(on_value));
  if (on_child) sub->on_child = std::make_shared<ChildListener>(std::move(on_child));
  Segs segs;
  std::string err;
  bool ok = SplitPath(path, segs, &err);
  // Exactly the callback that fits the type must be given: a value listener for kValue, a child
  // listener for the others.
  if (ok && ((type == EventType::kValue) != static_cast<bool>(sub->on_value) ||
             (type != EventType::kValue) != static_cast<bool>(sub->on_child))) {
    ok = false;
    err = "listener callback missing";
  }
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->closed) return 0;
  if (!ok) {
    Error e{Error::kInvalidArgument, err};
    DataSnapshot snap(path, Json());
    if (sub->on_value) st_->PostEventLocked([cb = sub->on_value, e, snap] { (*cb)(e, snap); });
    if (sub->on_child) st_->PostEventLocked([cb = sub->on_child, e, snap] { (*cb)(e, snap, ""); });
    return 0;
  }
  if (IsInfo(segs)) {  // answered here, also while offline
    if (type != EventType::kValue) return 0;
    Json v;
    bool connected_path = segs.size() == 2 && segs[1] == "connected";
    if (connected_path) v = st_->phase == State::Phase::kUp;
    if (segs.size() == 2 && segs[1] == "serverTimeOffset") v = st_->offset_ms;
    st_->dispatch.post_main([active = sub->active, cb = sub->on_value, snap = DataSnapshot(path, v)] {
      if (active->load()) (*cb)(Error{}, snap);
    });
    if (!connected_path) return 0;
    // Bit 62 keeps these handles apart from plain listener ids, which come from the same counter:
    // id 5 becomes 2^62 + 5.
    ListenerHandle h = (ListenerHandle{1} << 62) | static_cast<ListenerHandle>(st_->next_id++);
    st_->connected_listeners[h] = State::InfoListener{sub->active, sub->on_value};
    return h;
  }
  int64_t id = st_->next_id++;
  sub->id = id;
  // Registered before submitting, as FlushLocked drops a listen op whose listener it cannot find.
  st_->subs[id] = sub;
  State::Op op;
  op.listen_id = id;
  op.frame = State::ListenFrame(*sub);
  st_->SubmitLocked(std::move(op));
  return static_cast<ListenerHandle>(id);
}

void NetClient::Unlisten(ListenerHandle handle) {
  if (handle == 0) return;
  // Declared before the lock, so they are destroyed after it: a callback whose captures call back
  // into the client on destruction would otherwise deadlock.
  std::shared_ptr<State::Sub> gone;
  std::shared_ptr<ValueListener> gone_info;
  std::lock_guard<std::mutex> lock(st_->mu);
  if (auto it = st_->connected_listeners.find(handle); it != st_->connected_listeners.end()) {
    it->second.active->store(false);
    gone_info = std::move(it->second.cb);
    st_->connected_listeners.erase(it);
    return;
  }
  auto it = st_->subs.find(static_cast<int64_t>(handle));
  if (it == st_->subs.end()) return;
  gone = it->second;
  // Silences events that are already posted or held.
  gone->active->store(false);
  st_->subs.erase(it);
  // If the listen is still queued, FlushLocked discards it; if the connection is down, the next
  // one does not attach it. The server needs telling in the remaining case alone.
  if (gone->attached_once && st_->phase == State::Phase::kUp) {
    st_->WriteLocked(Dump(Json{{"op", "unlisten"}, {"l", static_cast<int64_t>(handle)}}));
  }
}

}  // namespace kv::db::net
