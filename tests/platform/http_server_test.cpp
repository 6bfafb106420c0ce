// The reusable HTTP server and the client on loopback: headers and bodies both ways,
// answers from another thread, keep-alive, oversized bodies, answers after a stop, and
// address parsing.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/http/client.h"
#include "platform/http/server.h"

namespace kv::http {
namespace {

// Starts real servers on loopback and drives them mostly through HttpClient, whose callback result
// separates a completed exchange, whatever its status, from one that failed or timed out. Handlers
// come in two forms: those wrapped in Synchronous return a Response, while the others receive a
// Responder that they may keep, call from another thread or never call. This helper turns the
// client's callback into a blocking call by way of a promise, and is used wherever a test has one
// request to wait for.
ClientResult SendAndWait(HttpClient& client, ClientRequest req) {
  std::promise<ClientResult> p;
  auto f = p.get_future();
  client.Send(std::move(req), [&p](ClientResult r) { p.set_value(std::move(r)); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Blocks until the callback has set the value, which also keeps the local promise alive for as
  // long as the callback refers to it.
  return f.get();
}

TEST(HttpServer, ServesRequestsWithHeadersBodyAndStatus) {
  HttpServer server({}, Synchronous([](const Request& r) {
                      Response res;
                      res.status = r.path == "/missing" ? 404 : 201;
                      // The reply spells out how the request was split: for /a/b?x=1 the path is
                      // /a/b and the query is x=1 without the question mark, hence "q=x=1".
                      res.body = r.method + " " + r.path + " q=" + r.query + " h=" + r.Header("X-Thing") + " b=" + r.body;
                      res.headers.emplace_back("X-Reply", "yes");
                      return res;
                    }));
  ASSERT_TRUE(server.Start());
  HttpClient client;
  ClientRequest req;
  req.method = "POST";
  req.url = server.BaseUrl() + "/a/b?x=1";
  req.headers = {{"X-Thing", "42"}};
  req.body = "hello";
  auto r = SendAndWait(client, req);
  ASSERT_TRUE(r.completed) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "POST /a/b q=x=1 h=42 b=hello");
  // The request was passed by value, so the same object can be sent again with only its address
  // changed.
  req.url = server.BaseUrl() + "/missing";
  EXPECT_EQ(SendAndWait(client, req).status, 404);
  // The 404 is an ordinary answer of the handler and counts as served.
  EXPECT_EQ(server.RequestsServed(), 2u);
}

TEST(HttpServer, AsyncHandlerMayAnswerFromAnotherThread) {
  std::vector<std::thread> helpers;
  std::mutex mu;
  HttpServer server({}, [&](const Request& r, Responder respond) {
    // Handler calls may overlap, so the list of helper threads is guarded.
    std::lock_guard<std::mutex> lock(mu);
    // The responder and the body are copied into the thread, because it goes on after the handler,
    // and its reference to the request, are gone.
    helpers.emplace_back([respond, body = r.body] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      respond(Response{200, "later:" + body, "text/plain", {}});
      respond(Response{500, "twice", "text/plain", {}});  // only the first answer counts
    });
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  std::vector<std::future<ClientResult>> results;
  // Sized once and never resized, so the callbacks can hold a reference to the vector while
  // requests are running.
  std::vector<std::promise<ClientResult>> promises(20);
  for (int i = 0; i < 20; ++i) {
    results.push_back(promises[i].get_future());
    // The index travels as the body and must come back in the matching answer, which would reveal
    // answers swapped between requests.
    ClientRequest req{"POST", server.BaseUrl() + "/x", {}, std::to_string(i)};
    client.Send(req, [&promises, i](ClientResult r) { promises[i].set_value(std::move(r)); });
  }
  for (int i = 0; i < 20; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r.completed) << r.error;
    EXPECT_EQ(r.body, "later:" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
  }
  server.Stop();
  std::lock_guard<std::mutex> lock(mu);
  // Each helper must be joined, since destroying a std::thread that is still joinable ends the
  // program.
  for (auto& t : helpers) t.join();
}

TEST(HttpServer, KeepAliveConnectionServesSeveralRequestsWithNoDelaySet) {
  HttpServer server({}, Synchronous([](const Request& r) { return Response{200, "ok " + r.target, "text/plain", {}}; }));
  ASSERT_TRUE(server.Start());
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  // A raw stream is used instead of HttpClient so that all fifty requests are certain to share one
  // connection.
  boost::beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Turning the delay off on this side leaves the server as the only possible source of stalls in
  // the timing below.
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  // The buffer must outlive a single pass: a read may take in bytes beyond the current response,
  // and they belong to the next one.
  boost::beast::flat_buffer buf;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    // The last argument, 11, is how Beast writes HTTP version 1.1.
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/n" + std::to_string(i), 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.keep_alive(true);
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    ASSERT_EQ(res.body(), "ok /n" + std::to_string(i));
    ASSERT_TRUE(res.keep_alive());
  }
  // Without TCP_NODELAY on the server, small request/response pairs on one connection stall
  // on delayed acknowledgements (tens of milliseconds each); 50 of them would take seconds.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
  EXPECT_EQ(server.RequestsServed(), 50u);
}

TEST(HttpServer, OversizedBodyIsRefusedWith413) {
  ServerOptions opt;
  // The 100 bytes sent below exceed this limit of 16. The refusal is still a proper answer, so the
  // client reports it as completed with status 413, and the handler never sees the request.
  opt.max_body_bytes = 16;
  bool handled = false;
  HttpServer server(opt, Synchronous([&](const Request&) {
                      handled = true;
                      return Response{};
                    }));
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto r = SendAndWait(client, ClientRequest{"POST", server.BaseUrl() + "/", {}, std::string(100, 'x')});
  ASSERT_TRUE(r.completed) << r.error;
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(handled);
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  // The return type has to be spelled out, as a lambda that only throws would be deduced to return
  // void.
  HttpServer server({}, Synchronous([](const Request&) -> Response { throw std::runtime_error("bad"); }));
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto r = SendAndWait(client, ClientRequest{"GET", server.BaseUrl() + "/", {}, ""});
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.status, 500);
}

TEST(HttpServer, AnswerAfterStopIsIgnoredAndClientSeesNetworkError) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Responder> held;
  HttpServer server({}, [&](const Request&, Responder respond) {
    std::lock_guard<std::mutex> lock(mu);
    // Storing a copy lets the responder outlive the handler and, later, the server's running
    // state.
    held = respond;
    cv.notify_all();
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  std::promise<ClientResult> p;
  // The client's own limit of three seconds bounds the wait if the closed connection were not
  // noticed.
  client.Send(ClientRequest{"GET", server.BaseUrl() + "/", {}, "", std::chrono::milliseconds(3000)},
              [&](ClientResult r) { p.set_value(std::move(r)); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The server may be stopped only once the request has reached the handler; otherwise there
    // would be no responder to call afterwards. The lock is released before Stop.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held.has_value(); }));
  }
  server.Stop();
  (*held)(Response{});  // must do nothing
  auto r = p.get_future().get();
  EXPECT_FALSE(r.completed);
  EXPECT_FALSE(server.Running());
}

TEST(HttpServer, SecondServerOnABusyPortFailsToStart) {
  HttpServer a({}, Synchronous([](const Request&) { return Response{}; }));
  ASSERT_TRUE(a.Start());
  ServerOptions opt;
  // The first server is started without a chosen port, so the port it really got is reused here to
  // force the clash.
  opt.port = a.port();
  HttpServer b(opt, Synchronous([](const Request&) { return Response{}; }));
  std::string err;
  EXPECT_FALSE(b.Start(&err));
  EXPECT_NE(err.find("cannot listen"), std::string::npos);
}

TEST(HttpClient, TimeOutIsReported) {
  std::mutex mu;
  // Declared before the server, so the held responders are destroyed after it.
  std::vector<Responder> held;  // kept, never called: the server stays silent
  HttpServer server({}, [&](const Request&, Responder r) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(r));
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto t0 = std::chrono::steady_clock::now();
  auto r = SendAndWait(client, ClientRequest{"GET", server.BaseUrl() + "/", {}, "", std::chrono::milliseconds(300)});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(r.completed);
  // timed_out sets a silent server apart from other failures, which also leave completed false.
  EXPECT_TRUE(r.timed_out);
  // The lower bound sits slightly under the 300 milliseconds asked for to allow for clock
  // rounding; the upper one shows that the limit given with the request is the one in force.
  EXPECT_GE(s, 0.29);
  EXPECT_LT(s, 2.0);
}

TEST(HttpClient, DestroyedWithRequestsInFlightDropsTheirCallbacks) {
  std::mutex mu;
  std::vector<Responder> held;
  HttpServer server({}, [&](const Request&, Responder r) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(r));
  });
  ASSERT_TRUE(server.Start());
  // Lives outside the inner block so that it is still valid if a callback runs while the client is
  // being destroyed, and is atomic because callbacks can come from another thread.
  std::atomic<int> calls{0};
  {
    HttpClient client;
    for (int i = 0; i < 5; ++i) client.Send(ClientRequest{"GET", server.BaseUrl() + "/", {}, ""}, [&](ClientResult) { ++calls; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until the server holds all five requests, so the client is destroyed with real work
    // outstanding. The lock is taken afresh on each pass, which lets the handler add to the list
    // in between.
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard<std::mutex> lock(mu);
      if (held.size() == 5) break;
    }
    EXPECT_EQ(client.InFlight(), 5);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpClient, BadAddressesFailWithoutNetwork) {
  HttpClient client;
  // Each address fails for its own reason: no scheme, a scheme other than http, no host, a port
  // above 65535, and https, which this client does not accept. The failure still arrives through
  // the callback, with an error text.
  for (std::string url : {"nonsense", "ftp://127.0.0.1/x", "http://", "http://127.0.0.1:99999/", "https://127.0.0.1/"}) {
    auto r = SendAndWait(client, ClientRequest{"GET", url, {}, ""});
    EXPECT_FALSE(r.completed) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

TEST(HttpUrl, ParsesTheUsualForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, port, target;
  } cases[] = {
      {"http://127.0.0.1:8480/probe", true, "127.0.0.1", "8480", "/probe"},
      {"http://example.com", true, "example.com", "80", "/"},
      {"http://example.com?x=1", true, "example.com", "80", "/?x=1"},
      {"HTTP://h:1/a/b?c=d", true, "h", "1", "/a/b?c=d"},
      {"http://user:pw@h/", false, "", "", ""},
      {"http://h:/", false, "", "", ""},
      {"http://h:0/", false, "", "", ""},
      {"http://h/a b", false, "", "", ""},
      {"//h/", false, "", "", ""},
  };
  for (auto& c : cases) {
    Url u;
    std::string err;
    EXPECT_EQ(ParseUrl(c.text, u, &err), c.ok) << c.text << " " << err;
    // After a refusal only the return value is checked; the test promises nothing about what the
    // Url then contains.
    if (c.ok) {
      EXPECT_EQ(u.host, c.host) << c.text;
      EXPECT_EQ(u.port, c.port) << c.text;
      EXPECT_EQ(u.target, c.target) << c.text;
    }
  }
}

// Raw loopback connections, as many as a test asks for.
std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> Connect(boost::asio::io_context& io, uint16_t port, int n) {
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) break;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(HttpServer, ConnectionsBeyondTheCapAreAnswered503AndClosed) {
  ServerOptions o;
  o.max_connections = 2;
  HttpServer server(o, Synchronous([](const Request&) { return Response{200, "ok", "text/plain", {}}; }));
  ASSERT_TRUE(server.Start());
  boost::asio::io_context io;
  auto held = Connect(io, server.port(), 2);
  ASSERT_EQ(held.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are sessions now
  auto extra = Connect(io, server.port(), 1);
  ASSERT_EQ(extra.size(), 1u);
  std::string got;
  boost::system::error_code ec;
  char buf[256];
  for (;;) {
    size_t n = extra[0]->read_some(boost::asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("too many open connections"), std::string::npos);
  EXPECT_EQ(server.ConnectionsRefused(), 1u);
  // Once a held connection goes, a new one is served again.
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpClient client;
  ClientRequest req;
  req.url = server.BaseUrl() + "/";
  EXPECT_EQ(SendAndWait(client, req).status, 200);
}

// With the descriptors used up, accepting fails; the server waits and retries instead of
// retrying at once in a loop that holds a core, and serves again once descriptors free up.
TEST(HttpServer, AcceptBacksOffWhileDescriptorsAreExhausted) {
  HttpServer server({}, Synchronous([](const Request&) { return Response{200, "ok", "text/plain", {}}; }));
  ASSERT_TRUE(server.Start());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
  {
    // Use up this process's descriptors but a few, then let clients connect: the kernel
    // completes the handshakes, but the server cannot accept them.
    // One whole exchange first, while descriptors are plenty: the client's I/O context
    // makes its own descriptors with its first socket, and the sanitizers' type checks
    // (which read the process's maps on a first sight) have then seen every type.
    {
      HttpClient warm_client;
      ClientRequest warm_req;
      warm_req.url = server.BaseUrl() + "/";
      EXPECT_EQ(SendAndWait(warm_client, warm_req).status, 200);
      auto warm = Connect(io, server.port(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 1 && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    clients = Connect(io, server.port(), 1);  // takes the one freed descriptor
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t failures = server.AcceptFailures();
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 60u);  // a tight retry loop fails hundreds of thousands of times
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  clients.clear();
  HttpClient client;
  ClientRequest req;
  req.url = server.BaseUrl() + "/";
  EXPECT_EQ(SendAndWait(client, req).status, 200);
}

}  // namespace
}  // namespace kv::http
