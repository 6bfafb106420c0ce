#pragma once
// One phone. An App owns its engine, its settings, its main-thread queue and the
// per-App state that the screens keep "class-wide": nothing of a phone lives in a
// C++ static, so one process runs many phones against one database.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/settings.h"

namespace kv {

class World;
class Engine;

class App {
 public:
  // Apps are created by World::AddApp.
  App(World& world, std::string name, Settings settings, std::string data_root);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& Name() const { return name_; }
  World& world() { return world_; }
  Engine& engine() { return *engine_; }
  Settings& settings() { return settings_; }
  // Root of this phone's folders (persistent/ and temporary/ below it).
  const std::string& DataRoot() const { return data_root_; }

  // Thread-safe: run fn on this App's main thread at the start of its next frame.
  void RunOnMain(Task fn);
  // False on a thread other than the one that steps this App, and inside a World's
  // worker task. The engine's entry points assert it.
  bool OnMainThread() const;
  // The Dispatch that database connections and other services of this App use.
  Dispatch dispatch();
  // Milliseconds since epoch on the World's clock.
  int64_t NowMs() const;

  // Per-App instance of T, default-constructed on first use (the "class-wide" values).
  template <class T>
  T& State() {
    auto key = std::type_index(typeid(T));
    auto it = state_.find(key);
    if (it == state_.end()) it = state_.emplace(key, std::make_shared<T>()).first;
    return *std::static_pointer_cast<T>(it->second);
  }
  // Services installed by the World or a test (database connection, host plugin, auth ...).
  template <class T>
  void Provide(std::shared_ptr<T> service) {
    state_[std::type_index(typeid(T))] = std::move(service);
  }
  template <class T>
  T* Find() {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& Get() {
    T* p = Find<T>();
    if (!p) throw std::runtime_error(std::string("service not provided: ") + typeid(T).name());
    return *p;
  }

  // One displayed frame: drains the main queue, then runs the engine's frame.
  void Frame(double dt);
  // Runs everything queued for the main thread now (used by Frame).
  void DrainMainQueue();

 private:
  World& world_;
  std::string name_;
  Settings settings_;
  std::string data_root_;
  std::unique_ptr<Engine> engine_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex main_mu_;
  std::vector<Task> main_queue_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace kv
