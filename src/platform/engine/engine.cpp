/*
 * Drives one App's main-thread frame loop together with its controllers, scheduled calls,
 * routines, nodes and scenes. Frame advances a scaled and an unscaled clock, runs scheduled calls,
 * controllers and routines, steps animation, physics and layout over the visible nodes, and
 * finishes with end-of-frame routines, due destroys and a pending scene switch. Callbacks may
 * create or end things while a list is walked, so ending sets a flag (destroyed_, cancelled,
 * stopped) and erasing waits for a later point. Scheduled calls and routines carry an owner
 * pointer, through which they end with their controller or scene.
 */
#include "platform/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

#include "platform/app.h"
#include "platform/assert.h"
#include "platform/world.h"

namespace kv {

namespace {

// Runs fn; an exception escaping a screen's callback is logged instead of ending the app.
template <class Fn>
void Guard(Engine& e, const char* what, Fn&& fn) {
  // Logging comes first, so the entry exists even when rethrow_controller_errors sends the
  // exception on. Without that option the caller continues as if fn had returned, so a result
  // needed afterwards must have a default set before the call.
  try {
    fn();
  } catch (const std::exception& ex) {
    e.Log(std::string("engine: ") + what + " failed: " + ex.what());
    if (e.app().world().Options().rethrow_controller_errors) throw;
  } catch (...) {
    e.Log(std::string("engine: ") + what + " failed");
    if (e.app().world().Options().rethrow_controller_errors) throw;
  }
}

// NaN, infinite and negative durations become 0: a bad delay is due at once, and a bad frame time
// cannot move the clocks backwards.
double SafeSeconds(double s) { return std::isfinite(s) && s > 0 ? s : 0.0; }

// Frame times add up in binary fractions (ten frames of 0.1 s are 0.9999...): a time is
// reached when within this margin.
constexpr double kTimeEps = 1e-6;
bool Reached(double now, double due) { return now + kTimeEps >= due; }

// First node at or below n (depth first) named name whose descendant path rest exists.
Node* FindPathBelow(Node& n, const std::string& name, const std::string& rest) {
  // A node with the right name but without rest below it does not end the search: its own subtree
  // is tried next, then its later siblings. A node marked destroyed is skipped together with its
  // subtree.
  for (Node* c : n.Children()) {
    if (c->IsDestroyed()) continue;
    if (c->name() == name)
      if (Node* hit = rest.empty() ? c : c->Find(rest)) return hit;
    if (Node* hit = FindPathBelow(*c, name, rest)) return hit;
  }
  return nullptr;
}

}  // namespace

// Component pointers gathered by one walk over the visible nodes. They are not owned, so the lists
// must not outlive the step: Frame drops them before EndOfFrame, where nodes are freed.
struct Engine::FrameLists {
  std::vector<Tween*> tweens;
  std::vector<VideoView*> videos;
  std::vector<Body*> bodies;
  std::vector<Collider*> colliders;
  std::vector<Layout*> layouts;  // post-order
};

// ------------------------------------------------------------------ Controller

App& Controller::app() const { return engine().app(); }

void Controller::NotAttached() {
  throw std::logic_error("controller used before it is attached: use engine()/app()/node() from OnCreated on");
}

bool Controller::IsLive() const {
  return enabled && !destroyed_ && node_ && node_->visible_in_tree() && !node_->IsDestroyed();
}

Controller::Life Controller::life() const {
  KV_ASSERT(engine_, "life() of a controller that is not attached");
  Life l;
  l.app_ = &app();
  // Shares the flag object, not the controller, so alive() can still be read after the controller
  // has been freed.
  l.flag_ = alive_;
  return l;
}

void Controller::Life::Post(std::function<void()> fn) const {
  KV_ASSERT(app_, "Post on an empty Life");
  // The flag is tested when the main thread reaches the call, not when it is posted, so a
  // controller that ends in between turns it into a no-op.
  app_->RunOnMain([flag = flag_, fn = std::move(fn)] {
    if (flag->load()) fn();
  });
}

void Controller::PostToMain(std::function<void()> fn) const { life().Post(std::move(fn)); }

uint64_t Controller::After(double delay, std::function<void()> fn) { return engine().After(this, delay, std::move(fn)); }
uint64_t Controller::After(const std::string& name, double delay, std::function<void()> fn) {
  return engine().After(this, name, delay, std::move(fn));
}
uint64_t Controller::Every(const std::string& name, double delay, double interval, std::function<void()> fn) {
  return engine().Every(this, name, delay, interval, std::move(fn));
}
void Controller::Cancel() { engine().Cancel(this); }
void Controller::Cancel(const std::string& name) { engine().Cancel(this, name); }
bool Controller::IsScheduled() const { return engine().IsScheduled(this); }
bool Controller::IsScheduled(const std::string& name) const { return engine().IsScheduled(this, name); }
uint64_t Controller::RunRoutine(Routine routine) { return engine().RunRoutine(this, std::move(routine)); }
uint64_t Controller::RunRoutine(RoutineStep step) { return engine().RunRoutine(this, std::move(step)); }
void Controller::EndRoutines() { engine().EndRoutines(this); }
void Controller::Log(const std::string& text) const { engine().Log(text); }

// ------------------------------------------------------------------ Engine

Engine::Engine(App& app) : app_(app) {
  root_ = std::make_unique<Node>(*this, "");
  persistent_root_ = std::make_unique<Node>(*this, "");
}

Engine::~Engine() {
  // Controllers end first, while nodes, scheduled calls and routines still exist for OnEnded to
  // use. The size is read again on each pass, so a controller added by an OnEnded is ended too.
  for (size_t i = 0; i < controllers_.size(); ++i) {
    Controller* c = controllers_[i].get();
    if (!c->destroyed_) EndController(*c);
  }
  // Closures and routines go before the controllers they may refer to, and controllers before the
  // nodes their node_ points at.
  routines_.clear();
  timers_.clear();
  controllers_.clear();
  root_.reset();
  persistent_root_.reset();
}

// A scale of 0 freezes time_ and what depends on it: scaled calls, waits in seconds, delayed
// destroys and physics. Controllers still get OnFrame, and unscaled_time_ keeps running. NaN,
// infinite and negative scales also give 0.
void Engine::SetTimeScale(double scale) { time_scale_ = std::isfinite(scale) && scale > 0 ? scale : 0.0; }

void Engine::Frame(double dt) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  // A paused engine leaves both clocks alone, so realtime calls do not come closer to their due
  // time either.
  if (paused_) return;
  in_frame_ = true;
  ++frame_count_;
  unscaled_delta_time_ = SafeSeconds(dt);
  // With dt 0.02 and a scale of 0.5, unscaled time moves by 0.02 and scaled time by 0.01.
  delta_time_ = unscaled_delta_time_ * time_scale_;
  unscaled_time_ += unscaled_delta_time_;
  time_ += delta_time_;
  // back_down_ holds for one frame: it takes over back_pending_, which is cleared at once, so a
  // value set during this frame shows in the next.
  back_down_ = back_pending_;
  back_pending_ = false;

  RunTimers();
  RunControllers();
  RunRoutines(false);
  // The three loops above are finished, so flagged entries can be erased before the trees are
  // walked.
  Compact();
  {
    FrameLists lists;
    Gather(*root_, lists);
    Gather(*persistent_root_, lists);
    StepAnimations(lists);
    // When scaled time stands still, overlaps_ is left as it is, so pairs neither enter nor exit
    // until time moves again.
    if (delta_time_ > 0) StepPhysics(lists);
    // Children first, so a container that fits its content sees its children's sizes.
    for (Layout* l : lists.layouts) l->Arrange();
  }
  EndOfFrame();
  in_frame_ = false;
}

// ------------------------------------------------------------------ nodes

Node& Engine::CreateNode(const std::string& name, Node* parent) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  return (parent ? *parent : *root_).AddChild(name);
}

Node* Engine::Find(const std::string& name_or_path) {
  // A path is tried from the top of the scene, then from the top of the persistent tree, and then
  // with its first segment at any depth. For example "Panel/Title" splits into "Panel" and "Title"
  // and also finds Canvas/Panel/Title. A leading slash is dropped and does not restrict the search
  // to the top.
  if (name_or_path.find('/') != std::string::npos) {
    std::string p = name_or_path;
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    if (Node* n = root_->Find(p)) return n;
    if (Node* n = persistent_root_->Find(p)) return n;
    size_t slash = p.find('/');
    std::string first = p.substr(0, slash), rest = slash == std::string::npos ? "" : p.substr(slash + 1);
    for (Node* top : {root_.get(), persistent_root_.get()})
      if (Node* n = FindPathBelow(*top, first, rest)) return n;
    return nullptr;
  }
  // For a plain name the current scene wins over a persistent node of the same name.
  for (Node* top : {root_.get(), persistent_root_.get()}) {
    if (Node* n = top->FindDeep(name_or_path)) return n;
  }
  return nullptr;
}

namespace {
// Depth first, a parent before its children. With first_only, out must be empty on entry, because
// a non-empty out is what stops the walk on the way back up.
void CollectTagged(Node& n, const std::string& tag, std::vector<Node*>& out, bool first_only) {
  for (Node* c : n.Children()) {
    if (c->IsDestroyed()) continue;
    if (c->HasTag(tag)) {
      out.push_back(c);
      if (first_only) return;
    }
    CollectTagged(*c, tag, out, first_only);
    if (first_only && !out.empty()) return;
  }
}
}  // namespace

Node* Engine::FindTagged(const std::string& tag) {
  std::vector<Node*> out;
  CollectTagged(*root_, tag, out, true);
  if (out.empty()) CollectTagged(*persistent_root_, tag, out, true);
  return out.empty() ? nullptr : out.front();
}

std::vector<Node*> Engine::FindAllTagged(const std::string& tag) {
  std::vector<Node*> out;
  CollectTagged(*root_, tag, out, false);
  CollectTagged(*persistent_root_, tag, out, false);
  return out;
}

Node& Engine::CloneTree(const Node& tmpl, Node* parent) {
  std::map<const Node*, Node*> map;
  std::vector<Component*> copied;
  // Copies a node, its components and its live children, recording source and copy in map.
  // References between nodes wait until the whole tree exists, since a component may point at a
  // node that is copied later. Controllers live in controllers_, not among the components, so the
  // copy starts without them.
  std::function<Node&(const Node&, Node&)> copy = [&](const Node& src, Node& dst_parent) -> Node& {
    Node& n = dst_parent.AddChild(src.name());
    map[&src] = &n;
    n.SetTag(src.tag());
    n.SetVisible(src.visible());
    n.SetLocalPosition(src.local_position());
    n.SetLocalRotationZ(src.local_rotation_z());
    n.SetLocalScale(src.local_scale());
    n.SetSize(src.size());
    for (auto& c : src.Components()) {
      auto cc = c->Clone();
      copied.push_back(cc.get());
      n.Attach(std::move(cc));
    }
    for (Node* ch : src.Children())
      if (!ch->IsDestroyed()) copy(*ch, n);
    return n;
  };
  Node* dest = parent ? parent : root_.get();
  if (&tmpl == root_.get() || &tmpl == persistent_root_.get()) {
    Log("engine: a scene root cannot be instantiated");
    // The function has to return a node, so a refused call yields an empty one under the
    // destination.
    return dest->AddChild("");
  }
  // Copying into the template's own subtree would copy the copy: build it beside, then move.
  bool inside = tmpl.IsAncestorOf(*dest);
  Node& out = copy(tmpl, inside ? *root_ : *dest);
  if (inside) out.SetParent(dest, false);
  // A reference inside the template becomes the matching node of the copy. One that points outside
  // the template is not in map and stays as it was, so template and copy then share that node.
  auto remap = [&](Node* n) -> Node* {
    auto it = map.find(n);
    return it == map.end() ? n : it->second;
  };
  for (Component* c : copied) c->RemapNodes(remap);
  return out;
}

void Engine::Destroy(Node& node, double delay) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  if (&node == root_.get() || &node == persistent_root_.get()) {
    Log("engine: a scene root cannot be destroyed");
    return;
  }
  double d = SafeSeconds(delay);
  // An immediate destroy marks this node at once, so searches pass over it, but the object stays
  // until EndOfFrame and references to it hold for the rest of the frame. DestroyNow marks the
  // descendants.
  if (d == 0) node.destroyed_ = true;
  // The due time is on the scaled clock: a delay of 0.5 asked for at time_ 3.0 falls due at 3.5,
  // and later if time is slowed.
  destroys_.push_back({&node, time_ + d});
}

void Engine::MakePersistent(Node& node) {
  if (node.parent() != root_.get()) {
    Log("engine: only a top-level node can be kept across scenes: " + node.name());
    return;
  }
  // Ownership moves from one tree to the other. Being below persistent_root_ is what makes
  // DoSwitchScene and IsKept spare the node's controllers and their calls.
  auto self = root_->Detach(node);
  persistent_root_->Adopt(std::move(self));
}

// ------------------------------------------------------------------ controllers

void Engine::AttachController(Node& node, std::unique_ptr<Controller> c) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  if (&node.engine() != this) throw std::logic_error("AddController: the node belongs to another App");
  Controller* p = c.get();
  p->engine_ = this;
  p->node_ = &node;
  controllers_.push_back(std::move(c));
  // While a scene is being built, awoken_ stays false, which keeps the controller out of
  // RunControllers; DoSwitchScene wakes it from waking_.
  if (building_scene_) {
    waking_.push_back(p);
  } else {
    // Set before the call, so a controller whose OnCreated throws still counts as created and
    // later gets OnEnded.
    p->awoken_ = true;
    Guard(*this, "OnCreated", [&] { p->OnCreated(); });
  }
}

std::vector<Controller*> Engine::Controllers() {
  std::vector<Controller*> out;
  for (auto& c : controllers_)
    if (!c->destroyed_) out.push_back(c.get());
  return out;
}

std::vector<Controller*> Engine::ControllersOn(const Node& node) {
  std::vector<Controller*> out;
  for (auto& c : controllers_)
    if (!c->destroyed_ && c->node_ == &node) out.push_back(c.get());
  return out;
}

void Engine::RunControllers() {
  size_t n = controllers_.size();  // controllers created meanwhile start next frame
  for (size_t i = 0; i < n; ++i) {
    // Indexed access is needed because a callback may add controllers and so move the list's
    // storage. The controller objects themselves stay where they are.
    Controller* c = controllers_[i].get();
    if (!c->awoken_ || !c->IsLive()) continue;
    if (!c->started_) {
      // Set before the call, so OnFirstFrame is not repeated when it throws.
      c->started_ = true;
      Guard(*this, "OnFirstFrame", [&] { c->OnFirstFrame(); });
      // OnFirstFrame may have disabled the controller, hidden its node or destroyed it.
      if (!c->IsLive()) continue;
    }
    Guard(*this, "OnFrame", [&] { c->OnFrame(); });
  }
  // A second pass over the same n controllers. It asks for started_, not for an OnFrame in this
  // frame, so a controller that started earlier and was enabled again by a later one's OnFrame
  // gets OnLateFrame alone.
  for (size_t i = 0; i < n; ++i) {
    Controller* c = controllers_[i].get();
    if (!c->started_ || !c->IsLive()) continue;
    Guard(*this, "OnLateFrame", [&] { c->OnLateFrame(); });
  }
}

void Engine::EndController(Controller& c) {
  if (c.destroyed_) return;
  // Set before OnEnded, so a nested call for the same controller returns at once. The object
  // itself is freed later by Compact.
  c.destroyed_ = true;
  *c.alive_ = false;
  // alive_ is already false here, so anything OnEnded posts through a Life is dropped. A
  // controller that never got OnCreated gets no OnEnded.
  if (c.awoken_) Guard(*this, "OnEnded", [&] { c.OnEnded(); });
  // After OnEnded, so that calls and routines started there end as well.
  EndOwned(&c);
  // Owners are compared by address. When Controller is not the first base of a class, the complete
  // object has a different address from its Controller part, and either may have been given as
  // owner.
  EndOwned(dynamic_cast<const void*>(&c));
}

void Engine::EndOwned(const void* owner) {
  Cancel(owner);
  EndRoutines(owner);
}

// An owner survives a scene switch when it was registered with KeepAcrossScenes, or when it is a
// live controller below persistent_root_. Both addresses of a controller are accepted, as in
// EndController.
bool Engine::IsKept(const void* owner) const {
  if (kept_owners_.count(owner)) return true;
  for (auto& c : controllers_) {
    if (c->destroyed_) continue;
    if (owner == static_cast<const void*>(c.get()) || owner == dynamic_cast<const void*>(c.get()))
      return persistent_root_->IsAncestorOf(*c->node_);
  }
  return false;
}

void Engine::KeepAcrossScenes(const void* owner) { kept_owners_.insert(owner); }

// The pointer is a key and is not dereferenced here. Calling this before the owner is freed stops
// callbacks that would use it, and keeps a new object at the same address from inheriting the
// entry.
void Engine::ForgetOwner(const void* owner) {
  kept_owners_.erase(owner);
  EndOwned(owner);
}

// ------------------------------------------------------------------ scheduled calls

Engine::TimerId Engine::AddTimer(const void* owner, std::string name, double delay, double interval, bool realtime,
                                 std::function<void()> fn) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  Timer t;
  t.id = NextId();
  t.owner = owner;
  t.name = std::move(name);
  // Stored as an absolute time on the chosen clock: with time_ at 2.0 a delay of 0.5 gives 2.5. A
  // delay of 0 still waits for the next RunTimers.
  t.due = (realtime ? unscaled_time_ : time_) + SafeSeconds(delay);
  t.interval = interval;
  t.realtime = realtime;
  t.fn = std::move(fn);
  timers_.push_back(std::move(t));
  return timers_.back().id;
}

Engine::TimerId Engine::After(const void* owner, double delay, std::function<void()> fn) {
  return AddTimer(owner, "", delay, 0, false, std::move(fn));
}

Engine::TimerId Engine::After(const void* owner, const std::string& name, double delay, std::function<void()> fn) {
  return AddTimer(owner, name, delay, 0, false, std::move(fn));
}

Engine::TimerId Engine::Every(const void* owner, double delay, double interval, std::function<void()> fn) {
  return Every(owner, "", delay, interval, std::move(fn));
}

Engine::TimerId Engine::Every(const void* owner, const std::string& name, double delay, double interval,
                                        std::function<void()> fn) {
  // Written as a negation so that NaN is caught too. An interval of 0 is how RunTimers recognises
  // a call that runs once.
  if (!(std::isfinite(interval) && interval > 0)) {
    Log("engine: Every " + name + " needs a positive interval; scheduled once");
    interval = 0;
  }
  return AddTimer(owner, name, delay, interval, false, std::move(fn));
}

Engine::TimerId Engine::AfterRealtime(const void* owner, double delay, std::function<void()> fn) {
  return AddTimer(owner, "", delay, 0, true, std::move(fn));
}

// Entries are flagged and erased later by RunTimers or Compact. A flagged call counts as not
// scheduled at once, and it no longer runs even if it was due later in the same frame.
void Engine::Cancel(const void* owner) {
  for (auto& t : timers_)
    if (t.owner == owner) t.cancelled = true;
}

void Engine::Cancel(const void* owner, TimerId id) {
  for (auto& t : timers_)
    if (t.owner == owner && t.id == id) t.cancelled = true;
}

void Engine::Cancel(const void* owner, const std::string& name) {
  for (auto& t : timers_)
    if (t.owner == owner && t.name == name) t.cancelled = true;
}

bool Engine::IsScheduled(const void* owner) const {
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return !t.cancelled && t.owner == owner; });
}

bool Engine::IsScheduled(const void* owner, TimerId id) const {
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const Timer& t) { return !t.cancelled && t.owner == owner && t.id == id; });
}

bool Engine::IsScheduled(const void* owner, const std::string& name) const {
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const Timer& t) { return !t.cancelled && t.owner == owner && t.name == name; });
}

void Engine::RunTimers() {
  // Calls due now run earliest first (then in scheduling order). A repeating call that fell
  // behind by several intervals (a long frame) runs once per interval passed. Calls scheduled
  // while this runs wait for the next frame.
  const TimerId newest = next_id_;
  // Bounds the catching up after a long frame. An interval of 0.00001 s and a frame of 1 s would
  // mean about 100000 calls; 10000 run now, and the rest stay due for the following frames.
  constexpr int kMaxCallsPerFrame = 10000;
  for (int n = 0; n < kMaxCallsPerFrame; ++n) {
    Timer* next = nullptr;
    // The list is searched afresh for every call, because the previous one may have cancelled or
    // rescheduled others.
    for (auto& t : timers_) {
      if (t.cancelled || t.id > newest || !Reached(t.realtime ? unscaled_time_ : time_, t.due)) continue;
      if (!next || t.due < next->due || (t.due == next->due && t.id < next->id)) next = &t;
    }
    if (!next) break;
    std::function<void()> fn = next->fn;  // the list may grow while fn runs
    // The entry is updated before fn runs, so fn can cancel its own repetition, and a call that
    // runs once is no longer scheduled while it runs. The next time counts from the old due time,
    // not from now: due 1.0 with interval 0.5 at time 2.1 runs for 1.0, 1.5 and 2.0 and leaves
    // 2.5, without drift.
    if (next->interval > 0)
      next->due += next->interval;
    else
      next->cancelled = true;
    std::string what = "scheduled call " + next->name;
    Guard(*this, what.c_str(), [&] {
      if (fn) fn();
    });
  }
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const Timer& t) { return t.cancelled; }),
                timers_.end());
}

// ------------------------------------------------------------------ routines

Engine::RoutineId Engine::RunRoutine(const void* owner, Routine routine) {
  // An empty routine takes no slot and gives id 0.
  if (!routine.valid()) return 0;
  return AddRoutine(owner, std::move(routine), {});
}

Engine::RoutineId Engine::RunRoutine(const void* owner, RoutineStep step) {
  if (!step) return 0;
  return AddRoutine(owner, Routine(), std::move(step));
}

Engine::RoutineId Engine::AddRoutine(const void* owner, Routine coroutine, RoutineStep step) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  auto slot = std::make_unique<RoutineSlot>();
  slot->id = NextId();
  slot->owner = owner;
  slot->coroutine = std::move(coroutine);
  slot->step = std::move(step);
  slot->started_frame = frame_count_;
  RoutineSlot* p = slot.get();
  routines_.push_back(std::move(slot));
  // The first stretch runs before RunRoutine returns. The slot is already in the list, so the
  // routine can be ended from inside that stretch; if it finishes there, the returned id belongs
  // to a routine that is no longer running.
  Advance(*p);
  return p->id;
}

void Engine::Advance(RoutineSlot& r) {
  Wait w = RoutineDone();
  bool ok = false;
  Guard(*this, "routine", [&] {
    w = r.coroutine.valid() ? r.coroutine.Resume() : r.step();
    ok = true;
  });
  // A routine that throws counts as finished and is not resumed.
  if (!ok) w = RoutineDone();
  r.wait = std::move(w);
  // Ready compares this with the current frame, so apart from end-of-frame waits a routine moves
  // on in a later frame than its last step, even when its wait is already over.
  r.started_frame = frame_count_;
  switch (r.wait.kind) {
    case Wait::Kind::Seconds:
      // The wait counts from this step: 1.5 seconds asked for at time_ 4.0 wakes at 5.5.
      r.wake_at = time_ + SafeSeconds(r.wait.seconds);
      break;
    case Wait::Kind::SecondsRealtime:
      r.wake_at = unscaled_time_ + SafeSeconds(r.wait.seconds);
      break;
    case Wait::Kind::Done:
      r.stopped = true;
      break;
    default:
      break;
  }
}

bool Engine::Ready(RoutineSlot& r, bool end_of_frame) const {
  if (r.stopped) return false;
  // Tested before the frame comparison, so a routine that waits for the end of the frame can
  // resume in the same frame.
  if (r.wait.kind == Wait::Kind::EndOfFrame) return end_of_frame;
  if (end_of_frame || frame_count_ <= r.started_frame) return false;
  switch (r.wait.kind) {
    case Wait::Kind::NextFrame:
      return true;
    case Wait::Kind::Seconds:
      return Reached(time_, r.wake_at);
    case Wait::Kind::SecondsRealtime:
      return Reached(unscaled_time_, r.wake_at);
    case Wait::Kind::Task:
      return r.wait.task.IsCompleted();
    case Wait::Kind::Until:
      // A missing condition counts as met, so the routine does not hang.
      return !r.wait.until || r.wait.until();
    default:
      return false;
  }
}

void Engine::RunRoutines(bool end_of_frame) {
  // The ready routines are picked first and then looked up again by id, since one step may end
  // another or start new ones. What is started meanwhile is not in this list, and each routine
  // takes at most one step per call.
  std::vector<RoutineId> ready;
  for (auto& r : routines_) {
    bool ok = false;
    // A condition that throws leaves ok false: the routine keeps waiting and is asked again in the
    // next frame.
    Guard(*this, "routine condition", [&] { ok = Ready(*r, end_of_frame); });
    if (ok) ready.push_back(r->id);
  }
  for (RoutineId id : ready) {
    auto it = std::find_if(routines_.begin(), routines_.end(), [&](auto& r) { return r->id == id; });
    if (it == routines_.end() || (*it)->stopped) continue;
    RoutineSlot* r = it->get();  // slots are heap objects: stable while the list grows
    Advance(*r);
  }
}

void Engine::EndRoutine(RoutineId id) {
  // Only flagged, because a routine may end itself while its own code is running; Compact frees
  // it.
  for (auto& r : routines_)
    if (r->id == id) r->stopped = true;
}

void Engine::EndRoutines(const void* owner) {
  for (auto& r : routines_)
    if (r->owner == owner) r->stopped = true;
}

bool Engine::IsRoutineRunning(RoutineId id) const {
  return std::any_of(routines_.begin(), routines_.end(), [&](auto& r) { return r->id == id && !r->stopped; });
}

size_t Engine::RoutineCount() const {
  return static_cast<size_t>(std::count_if(routines_.begin(), routines_.end(), [](auto& r) { return !r->stopped; }));
}

// Destroys the flagged routines and controllers along with their captured state, so it must run
// where none of these lists is being walked and no code of a flagged entry is still on the stack.
void Engine::Compact() {
  routines_.erase(std::remove_if(routines_.begin(), routines_.end(), [](auto& r) { return r->stopped; }),
                  routines_.end());
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const Timer& t) { return t.cancelled; }),
                timers_.end());
  controllers_.erase(
      std::remove_if(controllers_.begin(), controllers_.end(), [](auto& c) { return c->destroyed_; }),
      controllers_.end());
}

// ------------------------------------------------------------------ animation, physics, layout

void Engine::Gather(Node& n, FrameLists& out) {
  // Cuts off the whole subtree. Colliders below a hidden node are therefore missing from the
  // lists, which StepPhysics treats like colliders that are gone.
  if (!n.visible() || n.IsDestroyed()) return;
  bool has_layout = false;
  for (auto& c : n.Components()) {
    if (!c->enabled) continue;
    Component* p = c.get();
    // The role decides the static_cast below, so a component must return only a role whose class
    // it really derives from.
    switch (p->frame_role()) {
      case Component::FrameRole::Tween:
        out.tweens.push_back(static_cast<Tween*>(p));
        break;
      case Component::FrameRole::Video:
        out.videos.push_back(static_cast<VideoView*>(p));
        break;
      case Component::FrameRole::Body:
        out.bodies.push_back(static_cast<Body*>(p));
        break;
      case Component::FrameRole::Collider:
        out.colliders.push_back(static_cast<Collider*>(p));
        break;
      case Component::FrameRole::Layout:
        has_layout = true;
        break;
      case Component::FrameRole::None:
        break;
    }
  }
  for (size_t i = 0; i < n.ChildCount(); ++i) Gather(*n.Child(i), out);
  // A second pass, because layouts of this node may be listed only after those of its children.
  if (has_layout)  // after the children: post-order
    for (auto& c : n.Components())
      if (c->enabled && c->frame_role() == Component::FrameRole::Layout) out.layouts.push_back(static_cast<Layout*>(c.get()));
}

namespace {
// The nearest Body counts, starting at the collider's own node. If that one is disabled or not
// simulated the result is null; the search does not go on to a Body further up.
Body* BodyOf(const Collider& c) {
  for (Node* n = &c.node(); n; n = n->parent())
    for (auto& comp : n->Components())
      if (comp->frame_role() == Component::FrameRole::Body) {
        auto* b = static_cast<Body*>(comp.get());
        return b->enabled && b->simulated ? b : nullptr;
      }
  return nullptr;
}
}  // namespace

void Engine::StepAnimations(FrameLists& all) {
  for (Tween* t : all.tweens)
    t->Advance(static_cast<float>(t->real_time_clock ? unscaled_delta_time_ : delta_time_));
  for (VideoView* v : all.videos) {
    Guard(*this, "video player", [&] { v->Advance(unscaled_delta_time_); });
  }
}

void Engine::StepPhysics(FrameLists& all) {
  float dt = static_cast<float>(delta_time_);
  for (Body* b : all.bodies) {
    if (!b->simulated || b->kind == BodyKind::Static) continue;
    // Velocity changes before position, so gravity already acts on this frame's move: from rest
    // with gravity -10, scale 1 and dt 0.1, velocity becomes -1 and the node moves by -0.1. Mass
    // plays no part here.
    if (b->kind == BodyKind::Dynamic) b->velocity = b->velocity + gravity_ * (b->gravity_scale * dt);
    Vec3 p = b->node().position();
    b->node().SetPosition(Vec3(p.x + b->velocity.x * dt, p.y + b->velocity.y * dt, p.z));
  }

  if (all.bodies.empty()) {  // no pair can be tested
    // The pairs are forgotten without exit events. If they still overlap once a body is back, they
    // enter again.
    overlaps_.clear();
    return;
  }
  struct Ev {
    Collider* a;
    Collider* b;
    bool trigger;
    bool enter;
  };
  // Events are collected first and fired once overlaps_ is up to date, so listeners that move
  // nodes or change bodies cannot disturb the pair search.
  std::vector<Ev> events;
  const size_t n = all.colliders.size();
  std::vector<Body*> body(n);
  std::vector<Bounds2D> box(n);
  for (size_t i = 0; i < n; ++i) {
    body[i] = BodyOf(*all.colliders[i]);
    box[i] = all.colliders[i]->bounds();
  }
  // At least one side needs a body, and the two must differ: several colliders under one body form
  // one shape and do not meet each other.
  auto eligible = [&](size_t i, size_t j) { return (body[i] || body[j]) && body[i] != body[j]; };
  // Ordered by id, so a pair has the same key whichever side comes first. Positions in the list
  // may change between frames and would not do as keys.
  auto key_of = [&](size_t i, size_t j) {
    uint64_t ia = all.colliders[i]->id(), ib = all.colliders[j]->id();
    return ia < ib ? std::make_pair(ia, ib) : std::make_pair(ib, ia);
  };
  // Pairs overlapping now: each collider with a body against every other collider.
  struct Extent {
    float x0, y0, x1, y1;
  };
  std::vector<Extent> ext(n);
  for (size_t i = 0; i < n; ++i) {
    Vec2 lo = box[i].Min(), hi = box[i].Max();
    ext[i] = {lo.x, lo.y, hi.x, hi.y};
  }
  std::vector<std::pair<size_t, size_t>> touching;
  std::set<std::pair<uint64_t, uint64_t>> touching_keys;
  for (size_t i = 0; i < n; ++i) {
    if (!body[i]) continue;
    const Extent& a = ext[i];
    for (size_t j = 0; j < n; ++j) {
      // Colliders without a body are skipped by the outer loop, so their pairs come up only from
      // the other side, whatever the order. With bodies at 0 and 2 and none at 1, the pairs
      // visited are 0-1, 0-2 and 2-1.
      if (j == i || (body[j] && j < i)) continue;  // a pair of two bodies is visited once
      const Extent& b = ext[j];
      // Strict comparisons: boxes spanning 0..1 and 1..2 share an edge and do not overlap.
      if (!(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1) || !eligible(i, j)) continue;
      size_t lo = std::min(i, j), hi = std::max(i, j);
      touching.emplace_back(lo, hi);
      touching_keys.insert(key_of(lo, hi));
    }
  }
  std::sort(touching.begin(), touching.end());  // events in tree order
  // Pairs that overlapped and no longer do exit first; pairs whose colliders are gone,
  // disabled, inactive or no longer eligible end without an event.
  std::unordered_map<uint64_t, size_t> index;  // collider id -> position, built when first needed
  for (auto it = overlaps_.begin(); it != overlaps_.end();) {
    if (touching_keys.count(it->first)) {
      ++it;
      continue;
    }
    if (index.empty())
      for (size_t i = 0; i < n; ++i) index[all.colliders[i]->id()] = i;
    auto ia = index.find(it->first.first), ib = index.find(it->first.second);
    // The kind comes from the stored pair, so an exit matches its enter even if overlap_only has
    // changed since.
    if (ia != index.end() && ib != index.end() && eligible(ia->second, ib->second))
      events.push_back({all.colliders[ia->second], all.colliders[ib->second], it->second, false});
    it = overlaps_.erase(it);
  }
  // Then the pairs that start to overlap.
  for (auto [i, j] : touching) {
    auto key = key_of(i, j);
    if (overlaps_.count(key)) continue;
    Collider* a = all.colliders[i];
    Collider* b = all.colliders[j];
    bool trigger = a->overlap_only || b->overlap_only;
    overlaps_[key] = trigger;
    events.push_back({a, b, trigger, true});
  }

  // Called twice per event with the sides swapped. The collider's own event fires before the
  // controllers are told.
  auto notify = [&](Collider& self, Collider& other, bool trigger, bool enter) {
    Body* sb = BodyOf(self);
    Body* ob = BodyOf(other);
    Contact col;
    col.collider = &other;
    col.node = &other.node();
    // A side without a body counts as standing still: with own velocity (3, 0) against such a side
    // the relative velocity is (-3, 0).
    Vec2 sv = sb ? sb->velocity : Vec2();
    Vec2 ov = ob ? ob->velocity : Vec2();
    col.relative_velocity = ov - sv;
    std::vector<Node*> targets{&self.node()};
    // A body on an ancestor brings that node in as well, so a controller beside the body hears of
    // contacts of colliders on its child nodes.
    if (sb && &sb->node() != &self.node()) targets.push_back(&sb->node());
    if (trigger) {
      (enter ? self.on_overlap_begin : self.on_overlap_end).Fire(other);
    } else {
      (enter ? self.on_contact_begin : self.on_contact_end).Fire(col);
    }
    for (Node* t : targets) {
      for (Controller* c : ControllersOn(*t)) {
        if (!c->awoken_ || !c->enabled) continue;
        if (trigger)
          enter ? c->OnOverlapBegin(other) : c->OnOverlapEnd(other);
        else
          enter ? c->OnContactBegin(col) : c->OnContactEnd(col);
      }
    }
  };
  for (auto& e : events) {
    Guard(*this, "physics event", [&] {
      notify(*e.a, *e.b, e.trigger, e.enter);
      notify(*e.b, *e.a, e.trigger, e.enter);
    });
  }
}

// ------------------------------------------------------------------ end of frame, destroy, scenes

void Engine::EndOfFrame() {
  RunRoutines(true);
  // Destroys that are due; OnEnded may ask for more, which run in this loop when due.
  for (int round = 0; round < 64; ++round) {
    // Collected into a separate list because DestroyNow erases from destroys_. The 64 rounds bound
    // a chain in which each OnEnded destroys another node; what is left over waits for the next
    // frame.
    std::vector<Node*> due;
    for (auto& d : destroys_)
      if (Reached(time_, d.due)) due.push_back(d.node);
    if (due.empty()) break;
    for (Node* n : due) {
      // n may have gone with an earlier one of this list (an ancestor).
      bool pending = std::any_of(destroys_.begin(), destroys_.end(), [&](auto& d) { return d.node == n; });
      if (pending) DestroyNow(*n);
    }
  }
  if (!pending_scene_.empty()) {
    std::string name;
    // Emptied before the switch, so a SwitchScene made while the new scene is built or woken is
    // kept for the end of the next frame.
    name.swap(pending_scene_);
    DoSwitchScene(name);
  }
  Compact();
}

void Engine::DestroyNow(Node& node) {
  std::vector<Node*> subtree;
  std::function<void(Node&)> walk = [&](Node& n) {
    // The whole subtree is marked before any controller ends, so an OnEnded sees all of it as
    // destroyed while the nodes still exist.
    n.destroyed_ = true;
    subtree.push_back(&n);
    for (Node* c : n.Children()) walk(*c);
  };
  walk(node);
  for (size_t i = 0; i < controllers_.size(); ++i) {
    Controller* c = controllers_[i].get();
    if (!c->destroyed_ && node.IsAncestorOf(*c->node_)) EndController(*c);
  }
  // Pending destroys at or below this node would point to freed memory once it is gone.
  destroys_.erase(std::remove_if(destroys_.begin(), destroys_.end(),
                                 [&](const PendingDestroy& d) { return node.IsAncestorOf(*d.node); }),
                  destroys_.end());
  // The component ids have to be read before the subtree is freed. They remove the overlap pairs
  // of its colliders.
  std::set<uint64_t> ids;
  for (Node* n : subtree)
    for (auto& c : n->Components()) ids.insert(c->id());
  for (auto it = overlaps_.begin(); it != overlaps_.end();) {
    if (ids.count(it->first.first) || ids.count(it->first.second))
      it = overlaps_.erase(it);
    else
      ++it;
  }
  if (Node* p = node.parent()) p->Detach(node);  // frees the subtree
}

void Engine::RegisterScene(const std::string& name, SceneBuilder builder) { scenes_[name] = std::move(builder); }

bool Engine::HasScene(const std::string& name) const { return scenes_.count(name) > 0; }

void Engine::SwitchScene(const std::string& name) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  if (!HasScene(name)) {
    Log("engine: unknown scene " + name);
    return;
  }
  // The last request before the end of the frame wins. Made between frames, it waits for the end
  // of the next one.
  pending_scene_ = name;
}

void Engine::SwitchSceneNow(const std::string& name) {
  KV_ASSERT(app_.OnMainThread(), "engine used off the main thread");
  // Switching here would free nodes and controllers whose callbacks may still be running.
  if (in_frame_) {
    Log("engine: SwitchSceneNow inside a frame; loading " + name + " at the end of the frame");
    SwitchScene(name);
    return;
  }
  // Drops an earlier SwitchScene request, which would otherwise leave the new scene again at the
  // end of the next frame.
  pending_scene_.clear();
  DoSwitchScene(name);
  Compact();
}

void Engine::DoSwitchScene(const std::string& name) {
  // Looked up before anything is torn down, so an unknown name leaves the current scene as it is.
  auto it = scenes_.find(name);
  if (it == scenes_.end()) {
    Log("engine: unknown scene " + name);
    return;
  }
  // The old scene ends: its controllers (creation order), then every scheduled call and
  // routine whose owner is not kept, then its nodes.
  for (size_t i = 0; i < controllers_.size(); ++i) {
    Controller* c = controllers_[i].get();
    if (!c->destroyed_ && !persistent_root_->IsAncestorOf(*c->node_)) EndController(*c);
  }
  // EndController has dealt with what the ended controllers owned; this pass catches calls of
  // other owners that were not registered as kept.
  for (auto& t : timers_)
    if (!t.cancelled && !IsKept(t.owner)) t.cancelled = true;
  for (auto& r : routines_)
    if (!r->stopped && !IsKept(r->owner)) r->stopped = true;
  // Must happen before root_ is replaced, or EndOfFrame would reach freed nodes. Pending destroys
  // in the persistent tree stay.
  destroys_.erase(std::remove_if(destroys_.begin(), destroys_.end(),
                                 [&](const PendingDestroy& d) { return root_->IsAncestorOf(*d.node); }),
                  destroys_.end());
  overlaps_.clear();
  // Frees the ended controllers while their nodes still exist.
  Compact();
  root_ = std::make_unique<Node>(*this, "");

  active_scene_ = name;
  ++scene_switches_;
  building_scene_ = true;
  SceneBuilder builder = it->second;  // the builder may register scenes
  // If the builder throws and the exception is swallowed, what it has built so far stays, and
  // those controllers are still woken below.
  Guard(*this, "scene builder", [&] { builder(*this, *root_); });
  building_scene_ = false;
  std::vector<Controller*> waking;
  // building_scene_ is off by now, so a controller added from one of these OnCreated calls is
  // woken at once and does not join this list.
  waking.swap(waking_);
  for (Controller* c : waking) {
    if (c->destroyed_) continue;
    c->awoken_ = true;
    Guard(*this, "OnCreated", [&] { c->OnCreated(); });
  }
}

// ------------------------------------------------------------------ device services

void Engine::SetPaused(bool paused) {
  // Repeating the same state raises nothing, so listeners see going away and coming back in turn.
  if (paused == paused_) return;
  paused_ = paused;
  size_t n = controllers_.size();
  for (size_t i = 0; i < n; ++i) {
    Controller* c = controllers_[i].get();
    // IsLive is not asked, so disabled controllers and those on hidden nodes are told as well.
    if (c->destroyed_ || !c->awoken_) continue;
    Guard(*this, "pause event", [&] {
      if (paused) {
        c->OnFocus(false);
        c->OnBackground(true);
      } else {
        c->OnBackground(false);
        c->OnFocus(true);
      }
    });
  }
  Guard(*this, "pause listener", [&] { on_background.Fire(paused); });
}

std::shared_ptr<Keyboard> Engine::ShowKeyboard(const std::string& text, KeyboardLayout layout) {
  // Each call makes a new Keyboard; whoever holds an earlier one keeps it, but the engine no
  // longer refers to it.
  keyboard_ = std::make_shared<Keyboard>();
  keyboard_->text = text;
  keyboard_->layout = layout;
  return keyboard_;
}

void Engine::OpenBrowser(const std::string& url) { opened_urls_.push_back(url); }

void Engine::ShowBusyIndicator() {
  // A flag, not a nesting count: one hide ends any number of shows. busy_shows_ just counts the
  // calls.
  busy_indicator_ = true;
  ++busy_shows_;
}

void Engine::HideBusyIndicator() { busy_indicator_ = false; }

std::string Engine::persistent_folder() const { return app_.DataRoot() + "/persistent"; }
std::string Engine::temporary_folder() const { return app_.DataRoot() + "/temporary"; }

void Engine::Log(const std::string& text) {
  {
    // Held for the list alone and released before the slower write to the error stream.
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.push_back(text);
  }
  if (std::getenv("KV_VERBOSE")) std::cerr << "[" << app_.Name() << "] " << text << "\n";
}

std::vector<std::string> Engine::LogLines() const {
  // Returns a copy made under the lock, so the caller can walk it while others keep logging.
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

bool Engine::LogContains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void Engine::ClearLog() {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.clear();
}

}  // namespace kv
