#pragma once
// A table to play at through the window: one World with the embedded database, the
// server functions, the authentication service and the person's phone (an App with the
// sign-in scene, the lobby and the Ludo screen with its match flow, as every phone of the
// demo is installed), plus a desk that does what the outside world would:
//   * it shows the text messages sent to the number typed on the person's sign-in
//     screen (the one-time code) through onTextMessage;
//   * it credits every new user the starting chips once the wallet has made the user's
//     node (the operator credit of the demo);
//   * when the person waits in a public room, it sends bot phones to fill the seats left:
//     each is a PhoneBot of the demo (it signs in, gets its chips, picks the same stake and
//     taps the same play button), so the person meets them through matchmaking and plays
//     the match against them; a bot phone is switched off once it is back in the lobby.
//   * it serves the connectivity probe's page on this machine's loopback address, so
//     the match screen's connection sign tells the truth about the table.
// Step the World (world().Step, RunUntil ...); the desk is one of its steppables.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/world.h"

namespace kv::db {
class EmbeddedStore;
}
namespace kv::server {
class ServerFunctions;
}
namespace kv::http {
class HttpServer;
}
namespace kv::sim {

struct PhoneBotOptions;
class PhoneBot;

struct TableOptions {
  uint64_t seed = 1;
  int startingChips = 100;
  double botThinkSeconds = 0.5;  // bot phones wait this long before each tap
  double frameSeconds = 1.0 / 30.0;  // the World's frame for RunFor / RunUntil
  // The person's phone driven by a bot too (pictures and benchmarks): its options.
  std::shared_ptr<PhoneBotOptions> personBot;
  // A text message for the person's phone (the number as "+91" and ten digits).
  std::function<void(const std::string& phone, const std::string& text)> onTextMessage;
  // What the desk did ("credited ...", "a bot phone joins ..."), for the console.
  std::function<void(const std::string& line)> onDesk;
};

class LocalTable {
 public:
  explicit LocalTable(TableOptions options = {});
  ~LocalTable();
  LocalTable(const LocalTable&) = delete;
  LocalTable& operator=(const LocalTable&) = delete;

  World& world() { return *world_; }
  App& person() { return *person_; }
  server::ServerFunctions& server() { return *server_; }
  db::EmbeddedStore& store() { return *store_; }
  // The newest one-time code sent to phone ("+91..."), "" when none.
  std::string CodeFor(const std::string& phone) const;
  // Bot phones started so far, and how many are still on.
  int botsStarted() const;
  int botsOn() const;

 private:
  class Desk;
  TableOptions o_;
  std::unique_ptr<http::HttpServer> probe_;
  std::unique_ptr<World> world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::unique_ptr<server::ServerFunctions> server_;
  App* person_ = nullptr;
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<PhoneBot> person_bot_;
};

}  // namespace kv::sim
