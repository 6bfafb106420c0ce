/*
 * Runs an HTTP server on a pool of I/O threads. Accept takes connections one after another and
 * starts a Session for each one below the cap. A session loops through reading a request, calling
 * the handler and writing the answer, and reads again only if the connection is kept alive.
 * Handlers may answer later and from another thread through a Responder, which consults the shared
 * Gate so that an answer arriving after Stop is dropped. Start and Stop are one-way: a stopped
 * server cannot be started again.
 */
#include "platform/http/server.h"
#include "platform/http/listen.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

// Names are looked up in lower case because OnRead stores them that way; a missing header and an
// empty one both give an empty string.
std::string Request::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Adapts a handler that returns its answer: it runs to the end on the I/O thread and responds
// before returning.
AsyncHandler Synchronous(Handler handler) {
  return [handler = std::move(handler)](const Request& req, Responder respond) { respond(handler(req)); };
}

// State shared by the server and every Responder handed out: a Responder checks
// `running` under the lock before it touches the I/O context.
struct Gate {
  std::mutex mu;
  bool running = false;
  std::atomic<int> open_sessions{0};  // a session may outlive the server: counted here
};

class Session;

struct HttpServer::Impl {
  ServerOptions options;
  AsyncHandler handler;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex sessions_mu;
  std::vector<std::weak_ptr<Session>> sessions;
  std::atomic<uint16_t> bound_port{0};
  std::atomic<uint64_t> served{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> accept_failures{0};
  std::optional<asio::steady_timer> backoff;
  int backoff_ms = 0;
  std::mutex stop_mu;
  bool stopped = false;

  void Accept();
  void AcceptLater();
  void Refuse(tcp::socket socket);
  void Track(const std::shared_ptr<Session>& s);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server) : server_(server), gate_(server.gate) {
    stream_.emplace(std::move(socket));
    ++gate_->open_sessions;
  }
  ~Session() { --gate_->open_sessions; }

  void Start() { Read(); }

  // Called with the I/O threads stopped: drops the socket while the context still exists.
  void Drop() { stream_.reset(); }

 private:
  void Read() {
    if (!stream_) return;
    // A Beast parser handles a single message, so each request gets a new one. The buffer is kept,
    // since it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(server_.options.max_body_bytes);
    // The limit covers both the idle wait between requests and the receipt of the whole request.
    stream_->expires_after(std::chrono::milliseconds(server_.options.idle_timeout_ms));
    bhttp::async_read(*stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        Response r;
        r.status = 413;
        r.body = R"({"error":"request body too large"})";
        // The rest of the oversized body is still unread, so the connection cannot be used for
        // another request.
        keep_alive_ = false;
        Write(std::move(r));
      } else {
        Close();
      }
      return;
    }
    if (!stream_) return;
    // Otherwise the time a slow handler takes would count against the deadline and could make the
    // write of its answer time out.
    stream_->expires_never();
    auto msg = parser_->release();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // For "/a?b=1" the path is "/a" and the query "b=1"; without a question mark the query is
    // empty.
    req.path = q == std::string::npos ? req.target : req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // When a header is repeated, the last value replaces the earlier ones.
    for (auto& field : msg) req.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    req.body = std::move(msg.body());

    auto self = shared_from_this();
    auto gate = gate_;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The responder owns a reference to the session, so the session lives at least as long as a
    // handler keeps the responder.
    Responder respond = [self, gate, answered](Response r) {
      if (answered->exchange(true)) return;  // only the first answer counts
      // Stop clears running under this same lock, so an answer is either posted before that or
      // dropped.
      std::lock_guard<std::mutex> lock(gate->mu);
      if (!gate->running || !self->stream_) return;
      // Posting to the stream's own strand keeps Write from running alongside the session's other
      // handlers, whichever thread answers.
      asio::post(self->stream_->get_executor(), [self, r = std::move(r)]() mutable { self->Write(std::move(r)); });
    };
    try {
      server_.handler(req, respond);
    } catch (const std::exception& e) {
      std::cerr << "http server: handler failed for " << req.target << ": " << e.what() << "\n";
      Response r;
      r.status = 500;
      r.body = R"({"error":"internal error"})";
      // Has no effect if the handler had already answered before it threw.
      respond(std::move(r));
    }
  }

  void Write(Response r) {
    if (!stream_) return;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    res->set(bhttp::field::server, "kavrel");
    res->set(bhttp::field::content_type, r.content_type);
    // Applied after the defaults, so a handler can replace Server or Content-Type.
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_);
    // Has to follow the body assignment, because it derives Content-Length from the body.
    res->prepare_payload();
    server_.served.fetch_add(1);
    // The write refers to the response without copying it, so the completion handler holds the
    // shared pointer until the write is done.
    bhttp::async_write(*stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) {
        self->Close();
        return;
      }
      // The next read starts only once the answer is out, so pipelined requests are answered one
      // at a time and in order.
      self->Read();
    });
  }

  void Close() {
    if (!stream_) return;
    beast::error_code ec;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_->socket().close(ec);
  }

  HttpServer::Impl& server_;
  std::shared_ptr<Gate> gate_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

void HttpServer::Impl::Track(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  // Clearing out ended sessions at each new connection keeps the list from growing with every
  // connection ever made.
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](auto& w) { return w.expired(); }), sessions.end());
  sessions.push_back(s);
}

// Successive failures wait 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms each, since 1280 is
// capped. A successful accept sets the pause back to zero.
void HttpServer::Impl::AcceptLater() {
  // Descriptors ran out (or another accept error): try again after a pause that doubles up
  // to a second, so the loop does not spin while nothing can be accepted.
  backoff_ms = backoff_ms == 0 ? 10 : std::min(backoff_ms * 2, 1000);
  if (!backoff) backoff.emplace(io);
  backoff->expires_after(std::chrono::milliseconds(backoff_ms));
  backoff->async_wait([this](beast::error_code ec) {
    if (ec || !acceptor || !acceptor->is_open()) return;
    Accept();
  });
}

void HttpServer::Impl::Refuse(tcp::socket socket) {
  ++refused;
  RefuseBusy(std::move(socket));
}

void HttpServer::Impl::Accept() {
  // Each connection gets its own strand, so the handlers of one session never overlap even when
  // several threads run the context.
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!acceptor || !acceptor->is_open()) return;
      ++accept_failures;
      AcceptLater();
      return;
    }
    backoff_ms = 0;
    // With a cap of 2 and two sessions open, a third connection is refused. Refused sockets never
    // become sessions, so they do not count towards the cap.
    if (gate->open_sessions.load() >= options.max_connections) {
      Refuse(std::move(socket));
      Accept();
      return;
    }
    beast::error_code opt_ec;
    // The error is ignored: a connection without this option still works.
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto s = std::make_shared<Session>(std::move(socket), *this);
    Track(s);
    s->Start();
    Accept();
  });
}

HttpServer::HttpServer(ServerOptions options, AsyncHandler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  // Without at least one thread nothing would run the context, and no connection would be served.
  if (impl_->options.threads < 1) impl_->options.threads = 1;
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  auto& m = *impl_;
  std::lock_guard<std::mutex> lock(m.stop_mu);
  if (m.stopped || m.acceptor) {
    if (error) *error = "server already started or stopped";
    return false;
  }
  // A failed Listen leaves the acceptor empty, so Start may be called again, for example after the
  // port becomes free.
  if (!http::Listen(m.acceptor, m.io, m.options.address, m.options.port, error)) return false;
  // Read back from the socket, because a configured port of 0 lets the system choose one.
  m.bound_port = m.acceptor->local_endpoint().port();
  {
    std::lock_guard<std::mutex> g(m.gate->mu);
    m.gate->running = true;
  }
  // Queued before the threads start, since run() returns at once when the context has no work.
  m.Accept();
  for (int i = 0; i < m.options.threads; ++i) m.threads.emplace_back([&m] { m.io.run(); });
  return true;
}

// Must not be called from a handler on an I/O thread, because it joins those threads. Later calls
// do nothing, and a call before Start makes a later Start fail.
void HttpServer::Stop() {
  auto& m = *impl_;
  std::lock_guard<std::mutex> lock(m.stop_mu);
  if (m.stopped) return;
  m.stopped = true;
  {
    std::lock_guard<std::mutex> g(m.gate->mu);
    m.gate->running = false;
  }
  if (m.acceptor) {
    asio::post(m.io, [&m] {
      beast::error_code ec;
      m.acceptor->close(ec);
    });
  }
  if (m.backoff) asio::post(m.io, [&m] { m.backoff->cancel(); });
  // Makes run() return without waiting for open requests, so unfinished exchanges are cut off.
  // Only after the joins below is it certain that no thread is using a session's stream when it is
  // dropped.
  m.io.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  {
    std::lock_guard<std::mutex> g(m.sessions_mu);
    for (auto& w : m.sessions)
      if (auto s = w.lock()) s->Drop();
    m.sessions.clear();
  }
  m.acceptor.reset();
}

bool HttpServer::Running() const {
  std::lock_guard<std::mutex> g(impl_->gate->mu);
  return impl_->gate->running;
}
// Zero until Start has succeeded; BaseUrl() uses this value too, so it is meaningful only after
// that.
uint16_t HttpServer::port() const { return impl_->bound_port.load(); }
std::string HttpServer::BaseUrl() const { return "http://" + impl_->options.address + ":" + std::to_string(port()); }
uint64_t HttpServer::RequestsServed() const { return impl_->served.load(); }
uint64_t HttpServer::ConnectionsRefused() const { return impl_->refused.load(); }
uint64_t HttpServer::AcceptFailures() const { return impl_->accept_failures.load(); }

}  // namespace kv::http
