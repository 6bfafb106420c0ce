#pragma once
// A controller drives a screen or a part of one (LoginManager, MainMenuScript, GameScript,
// a trigger script on a sliding panel ...). It sits on a node, is owned by the engine and
// lives until its node is destroyed or the scene changes (unless the node is kept across
// scenes with Engine::MakePersistent).
//
// Create one with engine.AddController<T>(node, args...). Lifecycle, in creation order:
//   OnCreated     at once when created at run time; for a scene being loaded, after the
//                 scene's builder has finished (so OnCreated can find every node of it);
//   OnFirstFrame  before its first OnFrame;
//   OnFrame       once per frame while enabled and its node is visible in the tree;
//   OnLateFrame   after every controller's OnFrame of the frame;
//   OnEnded       when it ends (its scheduled calls and routines end with it).
//
// Naming across the engine: types and functions are PascalCase; data members and the
// accessors that read them are snake_case (a setter is Set + the PascalCase name).
// The constructor runs before the controller is attached: use engine()/app()/node() only
// from OnCreated on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/engine/routine.h"

namespace kv {

class App;
class Engine;
class Node;
class Collider;
struct Contact;

class Controller {
 public:
  virtual ~Controller() { *alive_ = false; }

  virtual void OnCreated() {}
  virtual void OnFirstFrame() {}
  virtual void OnFrame() {}
  virtual void OnLateFrame() {}
  virtual void OnEnded() {}
  // The app goes to the background (true) or returns (false).
  virtual void OnBackground(bool paused) { (void)paused; }
  // The app gains (true) or loses (false) focus; raised together with OnBackground.
  virtual void OnFocus(bool focused) { (void)focused; }
  // Physics events of the colliders on this controller's node (see Collider).
  virtual void OnOverlapBegin(Collider& other) { (void)other; }
  virtual void OnOverlapEnd(Collider& other) { (void)other; }
  virtual void OnContactBegin(const Contact& collision) { (void)collision; }
  virtual void OnContactEnd(const Contact& collision) { (void)collision; }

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
  bool IsLive() const;
  bool IsDestroyed() const { return destroyed_; }

  // Shorthands for the engine's scheduled calls and routines, owned by this controller.
  uint64_t After(double delay, std::function<void()> fn);
  uint64_t After(const std::string& name, double delay, std::function<void()> fn);
  uint64_t Every(const std::string& name, double delay, double interval, std::function<void()> fn);
  void Cancel();                        // all of this controller
  void Cancel(const std::string& name);  // those scheduled under name
  bool IsScheduled() const;
  bool IsScheduled(const std::string& name) const;
  uint64_t RunRoutine(Routine routine);
  uint64_t RunRoutine(RoutineStep step);
  void EndRoutines();
  // Engine log of this App.
  void Log(const std::string& text) const;

  // The one guard for callbacks that may outlive this controller (database events,
  // continuations, service callbacks): take life() on the main thread, copy it into the
  // callback, and from there either test alive() (on the main thread) or hand the rest
  // over with Post. Neither touches the controller, so both are safe after it is gone.
  class Life {
   public:
    bool alive() const { return flag_ && flag_->load(); }
    // Thread-safe: runs fn on the App's main thread at the start of its next frame,
    // unless the controller has ended by then.
    void Post(std::function<void()> fn) const;

   private:
    friend class Controller;
    App* app_ = nullptr;
    std::shared_ptr<const std::atomic<bool>> flag_;
  };
  Life life() const;
  // Main thread: life().Post(fn). A worker continuation uses the Life it captured.
  void PostToMain(std::function<void()> fn) const;

 private:
  friend class Engine;
  [[noreturn]] static void NotAttached();
  Engine* engine_ = nullptr;
  Node* node_ = nullptr;
  bool awoken_ = false;
  bool started_ = false;
  bool destroyed_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);  // false once ended
};

}  // namespace kv
