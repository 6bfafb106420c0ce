#pragma once
// Placeholder until the engine layer lands: the per-App engine with its frame.
namespace kv {
class App;
class Engine {
 public:
  explicit Engine(App& app) : app_(app) {}
  void Frame(double dt) { (void)dt; }
  App& app() { return app_; }

 private:
  App& app_;
};
}  // namespace kv
