#pragma once
// A controller drives a screen or a part of one (LoginManager, MainMenuScript, GameScript,
// a trigger script on a sliding panel ...). It sits on a node, is owned by the engine and
// lives until its node is destroyed or the scene changes (unless the node is kept across
// scenes with Engine::DontDestroyOnLoad).
//
// Create one with engine.AddController<T>(node, args...). Lifecycle, in creation order:
//   Awake      at once when created at run time; for a scene being loaded, after the scene's
//              builder has finished (so Awake can find every node of the scene);
//   Start      before its first Update;
//   Update     once per frame while enabled and its node is active in the hierarchy;
//   OnDestroy  when it ends (its scheduled calls and routines end with it).
// The constructor runs before the controller is attached: use engine()/app()/node() only
// from Awake on.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/engine/routine.h"

namespace kv {

class App;
class Engine;
class Node;
class Collider2D;
struct Collision2D;

class Controller {
 public:
  virtual ~Controller() = default;

  virtual void Awake() {}
  virtual void Start() {}
  virtual void Update() {}
  // After every controller's Update of the frame.
  virtual void LateUpdate() {}
  virtual void OnDestroy() {}
  // The app goes to the background (true) or returns (false).
  virtual void OnApplicationPause(bool paused) { (void)paused; }
  // The app gains (true) or loses (false) focus; raised together with OnApplicationPause.
  virtual void OnApplicationFocus(bool focused) { (void)focused; }
  // Physics events of the colliders on this controller's node (see Collider2D).
  virtual void OnTriggerEnter2D(Collider2D& other) { (void)other; }
  virtual void OnTriggerExit2D(Collider2D& other) { (void)other; }
  virtual void OnCollisionEnter2D(const Collision2D& collision) { (void)collision; }
  virtual void OnCollisionExit2D(const Collision2D& collision) { (void)collision; }

  // Throw std::logic_error before the controller is attached (in its constructor).
  Engine& engine() const {
    if (!engine_) NotAttached();
    return *engine_;
  }
  App& app() const;
  Node& node() const {
    if (!node_) NotAttached();
    return *node_;
  }
  bool enabled = true;
  bool IsActiveAndEnabled() const;
  bool IsDestroyed() const { return destroyed_; }

  // Shorthands for the engine's scheduled calls and routines, owned by this controller.
  uint64_t Invoke(double delay, std::function<void()> fn);
  uint64_t Invoke(const std::string& name, double delay, std::function<void()> fn);
  uint64_t InvokeRepeating(const std::string& name, double delay, double interval, std::function<void()> fn);
  void CancelInvoke();                        // all of this controller
  void CancelInvoke(const std::string& name);  // those scheduled under name
  bool IsInvoking() const;
  bool IsInvoking(const std::string& name) const;
  uint64_t StartRoutine(Routine routine);
  uint64_t StartRoutine(RoutineStep step);
  void StopAllRoutines();
  // Engine log of this App.
  void Log(const std::string& text) const;

 private:
  friend class Engine;
  [[noreturn]] static void NotAttached();
  Engine* engine_ = nullptr;
  Node* node_ = nullptr;
  bool awoken_ = false;
  bool started_ = false;
  bool destroyed_ = false;
};

}  // namespace kv
