#pragma once
// A World steps many Apps, the embedded database and the server functions on one
// virtual clock, deterministically: same seed, same run. Work the app puts on a worker
// thread is a queued worker task here, run between frames, never inside its caller.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>  // WorldOptions holds the settings overrides by value
#include <random>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/dispatch.h"
#include "platform/settings.h"

namespace kv {

struct WorldOptions {
  uint64_t seed = 1;
  // Virtual clock start, milliseconds since epoch (2026-01-01 00:00 UTC).
  int64_t start_ms = 1767225600000;
  // Frame length used by RunFor / RunUntil.
  double frame_dt = 1.0 / 30.0;
  // Folder under which each App gets DataRoot() = <root>/<app name>. Empty: a fresh temp dir.
  std::string data_root;
  // Real time (live programs): Step sleeps so that the clock follows the wall clock.
  bool real_time = false;
  // Settings of every App: the repository's defaults, then this file's keys (if set), then
  // these overrides, then the per-App overrides given to AddApp.
  std::string settings_file;
  nlohmann::json settings_overrides = nlohmann::json::object();
  // Tests: an exception escaping a controller callback is rethrown out of Step (so the
  // test fails) instead of being logged and swallowed as on a phone.
  bool rethrow_controller_errors = false;
};

// Anything besides Apps that the World steps each frame (server functions, bots ...).
class Steppable {
 public:
  virtual ~Steppable() = default;
  virtual void Step(double dt) = 0;
};

class World {
 public:
  explicit World(WorldOptions options = {});
  ~World();

  // A new phone named name; its DataRoot() is <data root>/<name> (with "-2", "-3" ... added
  // when an App of that name exists already).
  App& AddApp(const std::string& name, const nlohmann::json& setting_overrides = {});
  // The App of that name, or nullptr.
  App* FindApp(const std::string& name);
  std::vector<App*> Apps();
  // Removes an App (a phone switched off) at the end of the current step.
  void RemoveApp(App& app);

  void AddSteppable(Steppable* s);
  void RemoveSteppable(Steppable* s);

  // Advance the clock by dt seconds: run worker tasks, steppables, then each App's frame
  // in creation order, then worker tasks again.
  void Step(double dt);
  void RunFor(double seconds);
  // Steps frames until pred() holds; false when timeout (virtual seconds) passes first.
  bool RunUntil(const std::function<bool()>& pred, double timeout_seconds);

  int64_t NowMs() const { return now_ms_; }
  double NowSeconds() const { return static_cast<double>(now_ms_ - options_.start_ms) / 1000.0; }
  // The World's generator: main thread only (a worker task must not draw from it, or the
  // run would depend on the order of worker tasks).
  std::mt19937_64& Rng();
  // True while a worker task runs (the World's stand-in for a worker thread).
  bool InWorkerTask() const { return in_worker_; }
  const WorldOptions& Options() const { return options_; }

  // Thread-safe: queue a worker task.
  void PostWorker(Task fn);
  // Runs queued worker tasks (including ones they queue) until none is left.
  void DrainWorkers();
  // A Dispatch whose main thread is the World's own step (for server functions).
  Dispatch ServerDispatch();

 private:
  WorldOptions options_;
  bool owns_data_root_ = false;  // a fresh temp dir, removed with the World
  int64_t now_ms_;
  double clock_remainder_ms_ = 0;
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<App>> apps_;
  std::vector<App*> removing_;
  std::vector<Steppable*> steppables_;
  std::mutex worker_mu_;
  std::deque<Task> workers_;
  bool in_worker_ = false;
  std::mutex server_mu_;
  std::vector<Task> server_main_;
};

}  // namespace kv
