// Limits of the database server: each answers with a clear error and leaves the other
// connections served.
#include <utility>  // before asio: this Boost with GCC 12 in C++20 needs it

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>

#include "support/db_net_server.h"

namespace kv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Json = db::Json;

// A bare WebSocket client that does only what a test tells it (no reading unless asked).
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    auto& s = ws_.next_layer();
    s.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/");  // throws when refused
    ws_.read_message_max(64u << 20);
  }
  void Send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws_.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

DbProcessOptions WithSettings(Json settings) {
  DbProcessOptions o;
  o.settings = std::move(settings);
  return o;
}

db::Error Write(NetTestServer& server, db::Database& c, const std::string& path, const Json& v) {
  std::optional<db::Error> out;
  c.Ref(path).SetValue(v, [&](const db::Error& e) { out = e; });
  EXPECT_TRUE(server.PumpUntil([&] { return out.has_value(); })) << "write of " << path << " did not complete";
  return out.value_or(db::Error{db::Error::kFault, "no completion"});
}

Json Read(NetTestServer& server, db::Database& c, const std::string& path) {
  std::optional<Json> out;
  c.Ref(path).GetValue([&](const db::Error&, const db::DataSnapshot& s) { out = s.Value(); });
  EXPECT_TRUE(server.PumpUntil([&] { return out.has_value(); })) << "read of " << path << " did not complete";
  return out.value_or(Json());
}

TEST(DbNetLimits, OversizedFramesAndValuesAreRefusedOthersAreServed) {
  NetTestServer server(WithSettings({{"db_max_frame_bytes", 65536}, {"db_max_value_bytes", 16384}}));
  db::Database good = server.NewClient();

  RawClient big(server.process().port());
  big.Send(R"({"id":0,"op":"hello","v":1})");
  beast::error_code ec;
  EXPECT_NE(big.Read(ec).find("welcome"), std::string::npos);
  big.Send(R"({"id":1,"op":"set","path":"x","value":")" + std::string(100000, 'a') + "\"}");
  std::string rest = big.Read(ec);
  EXPECT_TRUE(ec) << "the oversized frame was answered: " << rest.substr(0, 100);
  EXPECT_EQ(big.ws().reason().code, websocket::close_code::too_big);

  // A value over the value limit in a frame under the frame limit: refused with a reason.
  db::Error e = Write(server, good, "x", std::string(20000, 'b'));
  EXPECT_EQ(e.code, db::Error::kInvalidArgument);
  EXPECT_NE(e.message.find("over the limit"), std::string::npos) << e.message;
  EXPECT_EQ(Read(server, good, "x"), Json());
  EXPECT_FALSE(Write(server, good, "x", "fits"));
  EXPECT_EQ(Read(server, good, "x"), "fits");
}

TEST(DbNetLimits, AClientThatStopsReadingIsDroppedOthersHearEverything) {
  NetTestServer server(WithSettings({{"db_max_send_queue_bytes", 262144}, {"db_writes_per_second", 0}}));
  RawClient slow(server.process().port(), 4096);
  slow.Send(R"({"id":0,"op":"hello","v":1})");
  // Eight listeners of the same value, so the slow connection is owed eight times what
  // the others are; and it never reads again.
  for (int l = 1; l <= 8; ++l) {
    slow.Send(R"({"id":)" + std::to_string(l) + R"(,"op":"listen","path":"big","kind":"value"})");
  }
  db::Database writer = server.NewClient();
  db::Database watcher = server.NewClient();
  int heard = 0;
  watcher.Ref("big").OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    if (s.Exists()) ++heard;
  });
  server.Pump();
  const int kWrites = 24;  // 8 x 1.4 MB owed to the slow one: more than the kernel buffers hold
  int done = 0;
  for (int i = 0; i < kWrites; ++i) {
    writer.Ref("big").SetValue(std::to_string(i) + std::string(60000, 'z'), [&](const db::Error& e) {
      EXPECT_FALSE(e) << e.message;
      ++done;
    });
  }
  EXPECT_TRUE(server.PumpUntil([&] { return done == kWrites && heard == kWrites; }, 20000))
      << done << " writes done, " << heard << " events heard";
  EXPECT_TRUE(server.PumpUntil(
      [&] { return server.process().ErrorOutput().find("stopped reading") != std::string::npos; }, 10000))
      << server.process().ErrorOutput();
}

TEST(DbNetLimits, AFloodOfConnectionsBeyondTheCapIsTurnedAway) {
  NetTestServer server(WithSettings({{"db_max_connections", 8}}));
  db::Database good = server.NewClient();
  std::vector<std::unique_ptr<RawClient>> flood;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      flood.push_back(std::make_unique<RawClient>(server.process().port()));
    } catch (const std::exception& e) {
      ++refused;
    }
  }
  EXPECT_EQ(flood.size(), 7u);
  EXPECT_EQ(refused, 13);
  EXPECT_FALSE(Write(server, good, "still", 1));
  EXPECT_EQ(Read(server, good, "still"), 1);
  flood.clear();
  // Room again once they are gone.
  ASSERT_TRUE(server.PumpUntil([&] {
    try {
      RawClient again(server.process().port());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST(DbNetLimits, WritesBeyondTheRateAreRefusedAdminIsExempt) {
  NetTestServer server(WithSettings({{"db_writes_per_second", 20}, {"db_write_burst", 5}}));
  db::Database client = server.NewClient();
  db::Database admin = server.NewAdmin();
  int ok = 0, limited = 0, admin_ok = 0;
  for (int i = 0; i < 30; ++i) {
    client.Ref("r/" + std::to_string(i)).SetValue(i, [&](const db::Error& e) {
      if (!e) ++ok;
      if (e && e.message.find("writes per second") != std::string::npos) ++limited;
    });
    admin.Ref("a/" + std::to_string(i)).SetValue(i, [&](const db::Error& e) { admin_ok += e ? 0 : 1; });
  }
  ASSERT_TRUE(server.PumpUntil([&] { return ok + limited == 30 && admin_ok == 30; }));
  EXPECT_GE(ok, 5);
  EXPECT_LE(ok, 8);  // the burst, and what the rate gave back meanwhile
  EXPECT_EQ(admin_ok, 30);
}

}  // namespace
}  // namespace kv::testing
