#pragma once
// The engine of one App: scene graph, controllers, frame loop, time, scheduled calls,
// routines, scenes, physics and the device services the screens use (back key,
// background/return, touch keyboard, display settings, browser, activity indicator,
// reachability, folders, log). Including this header gives the whole engine layer.
//
// One frame, App::Frame(dt):
//   1. the App drains its main-thread queue (database events, continuations);
//   2. Engine::Frame(dt): time advances (frame_time = dt * time_scale);
//   3. due scheduled calls fire (earliest first, then in scheduling order; a repeating call
//      runs once for every interval that passed; calls scheduled meanwhile wait a frame);
//   4. OnFirstFrame of controllers not started yet, then OnFrame of each live controller
//      in creation order, then OnLateFrame likewise;
//   5. routines waiting for seconds, the next frame, a task or a condition resume;
//   6. tweens, videos advance; physics steps (skipped while frame_time is 0) and raises
//      enter/exit events; layout containers rearrange;
//   7. end of frame: routines waiting for the end of the frame resume; destroys that are
//      due run (OnEnded, then the nodes go); a pending scene load runs.
// While the app is in the background (SetPaused(true)) Frame does nothing and time stands.
//
// Scaled time (time_scale, 0 freezes it) drives frame_time, time(), After, Every,
// WaitSeconds, delayed Destroy, tweens and physics. Realtime calls and waits use the
// unscaled frame time.
//
// Everything here is main-thread only, except Log and LogLines.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/engine/components.h"
#include "platform/engine/controller.h"
#include "platform/engine/event.h"
#include "platform/engine/node.h"
#include "platform/engine/routine.h"

namespace kv {

class App;
class Engine;

// Builds a scene's content: creates nodes under root and their controllers.
using SceneBuilder = std::function<void(Engine& engine, Node& root)>;

enum class Reachability { Offline, Mobile, Local };

enum class KeyboardLayout { Text, Ascii, Symbols, Web, Digits, Phone, Email };

// The on-screen keyboard opened by Engine::ShowKeyboard. The test (or the device)
// types with SetText and ends with Done()/Cancel().
class Keyboard {
 public:
  enum class Status { Open, Done, Cancelled, Dismissed };
  KeyboardLayout layout = KeyboardLayout::Text;
  std::string text;
  Status status = Status::Open;
  bool active = true;
  // Height of the keyboard area in screen pixels while shown (set by the device or a test).
  int height = 0;
  void SetText(std::string t) { text = std::move(t); }
  void Done() {
    status = Status::Done;
    active = false;
  }
  void Cancel() {
    status = Status::Cancelled;
    active = false;
  }
};

class Engine {
 public:
  using TimerId = uint64_t;
  using RoutineId = uint64_t;
  static constexpr int kNeverSleep = -1;
  static constexpr int kSystemSleep = -2;  // the device's own setting (the default)

  explicit Engine(App& app);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  App& app() { return app_; }

  // --- frame and time ---
  void Frame(double dt);
  double frame_time() const { return delta_time_; }
  double real_frame_time() const { return unscaled_delta_time_; }
  double time() const { return time_; }                  // scaled seconds since the engine began
  double real_time() const { return unscaled_time_; }  // unscaled seconds since the engine began
  int64_t frame_count() const { return frame_count_; }
  double time_scale() const { return time_scale_; }
  void SetTimeScale(double scale);  // negative values become 0
  bool InFrame() const { return in_frame_; }

  // --- nodes ---
  // Root of the current scene (recreated by each scene load).
  Node& Root() { return *root_; }
  // Root of the nodes kept across scenes.
  Node& PersistentRoot() { return *persistent_root_; }
  // New node under parent (nullptr: the scene root).
  Node& CreateNode(const std::string& name, Node* parent = nullptr);
  // With '/': a path "a/b/c" from the scene root (then the persistent root); failing that,
  // the first node named "a" anywhere (depth first) below which "b/c" exists, so
  // "redPlayerI/Model" finds the token wherever it sits. Without '/': the first node of that
  // name anywhere (depth first). Inactive nodes included. nullptr when absent.
  Node* Find(const std::string& name_or_path);
  Node* FindTagged(const std::string& tag);
  std::vector<Node*> FindAllTagged(const std::string& tag);
  // Deep copy of a subtree with its components (listeners not copied; controllers not
  // copied), under parent (nullptr: the scene root), keeping the template's local transform
  // and active flag. References between components of the subtree follow to the copy.
  Node& CloneTree(const Node& tmpl, Node* parent = nullptr);
  // Destroys node and its subtree at the end of this frame (delay 0) or once delay scaled
  // seconds have passed. The nodes stay usable until then.
  void Destroy(Node& node, double delay = 0);
  // Moves a top-level node (and its controllers) under the persistent root, so a scene load
  // does not end it, its controllers, or their scheduled calls and routines.
  void MakePersistent(Node& node);

  // --- controllers ---
  // Creates a T on node (a node of this engine; another App's node throws std::logic_error).
  template <class T, class... Args>
  T& AddController(Node& node, Args&&... args) {
    auto c = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *c;
    AttachController(node, std::move(c));
    return ref;
  }
  // First live controller of type T (creation order), or nullptr.
  template <class T>
  T* FindController() {
    for (auto& c : controllers_)
      if (!c->destroyed_)
        if (auto* p = dynamic_cast<T*>(c.get())) return p;
    return nullptr;
  }
  std::vector<Controller*> Controllers();  // live ones, creation order
  std::vector<Controller*> ControllersOn(const Node& node);

  // --- scheduled calls; owner is any object (usually a controller's this) ---
  TimerId After(const void* owner, double delay, std::function<void()> fn);
  TimerId After(const void* owner, const std::string& name, double delay, std::function<void()> fn);
  TimerId Every(const void* owner, double delay, double interval, std::function<void()> fn);
  TimerId Every(const void* owner, const std::string& name, double delay, double interval,
                          std::function<void()> fn);
  // Unscaled-time variant (runs under time_scale 0).
  TimerId AfterRealtime(const void* owner, double delay, std::function<void()> fn);
  void Cancel(const void* owner);
  void Cancel(const void* owner, TimerId id);
  void Cancel(const void* owner, const std::string& name);
  bool IsScheduled(const void* owner) const;
  bool IsScheduled(const void* owner, TimerId id) const;
  bool IsScheduled(const void* owner, const std::string& name) const;
  // Keeps owner's scheduled calls and routines across scene loads (controllers on the
  // persistent root are kept without this). ForgetOwner ends them and the keeping.
  void KeepAcrossScenes(const void* owner);
  void ForgetOwner(const void* owner);

  // --- routines (see routine.h) ---
  RoutineId RunRoutine(const void* owner, Routine routine);
  RoutineId RunRoutine(const void* owner, RoutineStep step);
  void EndRoutine(RoutineId id);
  void EndRoutines(const void* owner);
  bool IsRoutineRunning(RoutineId id) const;
  // A wait (for another routine) that ends when routine id has ended.
  Wait WaitRoutine(RoutineId id) {
    return WaitFor([this, id] { return !IsRoutineRunning(id); });
  }
  size_t RoutineCount() const;

  // --- scenes ---
  void RegisterScene(const std::string& name, SceneBuilder builder);
  bool HasScene(const std::string& name) const;
  // Loads at the end of the current frame (or of the next frame when called between frames).
  // An unknown name is logged and ignored. The old scene's nodes, controllers, scheduled
  // calls and routines end; then the builder runs and the new controllers wake in creation
  // order.
  void SwitchScene(const std::string& name);
  // Loads at once (start-up and tests, never from inside a frame callback).
  void SwitchSceneNow(const std::string& name);
  const std::string& CurrentScene() const { return active_scene_; }
  const std::string& PendingScene() const { return pending_scene_; }
  int SceneSwitches() const { return scene_switches_; }

  // --- physics ---
  Vec2 gravity() const { return gravity_; }
  void SetGravity(Vec2 g) { gravity_ = g; }

  // --- input and app state ---
  // The back key goes down: BackKeyDown() is true during the next frame.
  void PressBack() { back_pending_ = true; }
  bool BackKeyDown() const { return back_down_; }
  // Background (true) / return (false): OnBackground(paused) and OnFocus(!paused)
  // of every live controller, in creation order, and on_background listeners. No change, no event.
  void SetPaused(bool paused);
  bool IsPaused() const { return paused_; }
  Event<bool> on_background;

  // Touch keyboard: the one most recently opened (nullptr before).
  std::shared_ptr<Keyboard> ShowKeyboard(const std::string& text,
                                                   KeyboardLayout layout = KeyboardLayout::Text);
  std::shared_ptr<Keyboard> keyboard() const { return keyboard_; }
  bool KeyboardShown() const { return keyboard_ && keyboard_->active; }

  // Display settings (recorded).
  int frame_rate() const { return target_frame_rate_; }
  void SetFrameRate(int fps) { target_frame_rate_ = fps; }
  int vsync() const { return vsync_count_; }
  void SetVsync(int n) { vsync_count_ = n; }
  int sleep_timeout() const { return sleep_timeout_; }  // kNeverSleep, kSystemSleep or seconds
  void SetSleepTimeout(int t) { sleep_timeout_ = t; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }
  void SetScreenSize(int w, int h) {
    screen_width_ = w;
    screen_height_ = h;
  }

  // The app asks to close (recorded; nothing stops).
  void RequestExit() { ++exit_requests_; }
  int ExitRequests() const { return exit_requests_; }

  // System browser (recorded).
  void OpenBrowser(const std::string& url);
  const std::vector<std::string>& BrowserUrls() const { return opened_urls_; }
  // System activity indicator (recorded).
  void ShowBusyIndicator();
  void HideBusyIndicator();
  bool BusyIndicatorShown() const { return busy_indicator_; }
  int BusyIndicatorShows() const { return busy_shows_; }

  // Network reachability (set by the World or a test; reachable via local area by default).
  Reachability reachability() const { return reachability_; }
  void SetReachability(Reachability r) { reachability_ = r; }

  // The App's folders: <DataRoot>/persistent and <DataRoot>/temporary.
  std::string persistent_folder() const;
  std::string temporary_folder() const;

  // Engine log of this App (thread-safe). Mirrored to stderr when KV_VERBOSE is set.
  void Log(const std::string& text);
  std::vector<std::string> LogLines() const;
  bool LogContains(const std::string& fragment) const;
  void ClearLog();

 private:
  friend class Controller;
  struct Timer {
    TimerId id;
    const void* owner;
    std::string name;
    double due;
    double interval;  // <= 0: once
    bool realtime;
    std::function<void()> fn;
    bool cancelled = false;
  };
  struct RoutineSlot {
    RoutineId id;
    const void* owner;
    Routine coroutine;
    RoutineStep step;
    Wait wait;
    double wake_at = 0;     // for Seconds / SecondsRealtime
    int64_t started_frame;  // NextFrame waits resume in a later frame
    bool stopped = false;
  };
  struct PendingDestroy {
    Node* node;
    double due;
  };

  void AttachController(Node& node, std::unique_ptr<Controller> c);
  TimerId AddTimer(const void* owner, std::string name, double delay, double interval, bool realtime,
                   std::function<void()> fn);
  RoutineId AddRoutine(const void* owner, Routine coroutine, RoutineStep step);
  void Advance(RoutineSlot& r);             // runs it to its next wait
  bool Ready(RoutineSlot& r, bool end_of_frame) const;
  void RunTimers();
  void RunControllers();
  void RunRoutines(bool end_of_frame);
  struct FrameLists;  // enabled components of active nodes, gathered once per frame
  void Gather(Node& n, FrameLists& out);
  void StepAnimations(FrameLists& lists);
  void StepPhysics(FrameLists& lists);
  void EndOfFrame();
  void DestroyNow(Node& node);
  void EndController(Controller& c);
  void EndOwned(const void* owner);
  bool IsKept(const void* owner) const;
  void DoSwitchScene(const std::string& name);
  void Compact();

  App& app_;
  std::unique_ptr<Node> root_;
  std::unique_ptr<Node> persistent_root_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::vector<Controller*> waking_;  // created by a scene builder, OnCreated pending
  bool building_scene_ = false;
  std::vector<Timer> timers_;
  std::vector<std::unique_ptr<RoutineSlot>> routines_;
  std::set<const void*> kept_owners_;
  std::vector<PendingDestroy> destroys_;
  std::map<std::string, SceneBuilder> scenes_;
  std::string active_scene_;
  std::string pending_scene_;
  int scene_switches_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, bool> overlaps_;  // collider pair -> is trigger

  uint64_t next_id_ = 0;
  double delta_time_ = 0, unscaled_delta_time_ = 0, time_ = 0, unscaled_time_ = 0, time_scale_ = 1;
  int64_t frame_count_ = 0;
  bool in_frame_ = false;
  bool paused_ = false;
  bool back_pending_ = false, back_down_ = false;
  Vec2 gravity_{0, -9.81f};
  std::shared_ptr<Keyboard> keyboard_;
  int target_frame_rate_ = -1, vsync_count_ = 0, sleep_timeout_ = kSystemSleep;
  int screen_width_ = 1080, screen_height_ = 1920;
  std::vector<std::string> opened_urls_;
  int exit_requests_ = 0;
  bool busy_indicator_ = false;
  int busy_shows_ = 0;
  Reachability reachability_ = Reachability::Local;
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;

 public:
  // Used by nodes and components: fresh ids, and collider ids for pair bookkeeping.
  uint64_t NextId() { return ++next_id_; }
};

}  // namespace kv
