/*
 * Runs Apps, steppables and queued tasks from one loop, Step, which first moves the virtual clock
 * and then lets each of them work. Worker tasks and server tasks sit in two queues, each with its
 * own mutex; posting only appends, and the tasks run later on the stepping thread. App removals
 * are collected during a step and carried out after the frames. RunFor and RunUntil are loops over
 * Step.
 */
#include "platform/world.h"

#include "platform/assert.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace kv {

World::World(WorldOptions options) : options_(std::move(options)), now_ms_(options_.start_ms), rng_(options_.seed) {
  if (options_.data_root.empty()) {
    auto base = std::filesystem::temp_directory_path() / "kavrel-world";
    std::filesystem::create_directories(base);
    std::string tmpl = (base / "w-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* dir = mkdtemp(buf.data());
    options_.data_root = dir ? dir : (base / "w").string();
    // The destructor removes just a folder made here; the fallback path and a caller's own folder
    // stay.
    owns_data_root_ = dir != nullptr;
  }
}

World::~World() {
  // Apps first: their controllers may still post work, which is dropped with the World.
  apps_.clear();
  if (owns_data_root_) {
    std::error_code ec;
    std::filesystem::remove_all(options_.data_root, ec);
  }
}

App& World::AddApp(const std::string& name, const nlohmann::json& setting_overrides) {
  // The repository's defaults, then the World's file (keys it lacks keep their defaults).
  Settings s;
  if (!options_.settings_file.empty()) s.Merge(Settings::FromFile(options_.settings_file).All());
  s.Merge(options_.settings_overrides);
  s.Merge(setting_overrides);
  // Each App gets a folder of its own, also when two share a name.
  std::string folder = name;
  // With folder ann taken, the next tries are ann-2 and ann-3, until no App has that folder.
  for (int n = 2; std::any_of(apps_.begin(), apps_.end(), [&](auto& a) { return a->DataRoot() == options_.data_root + "/" + folder; }); ++n)
    folder = name + "-" + std::to_string(n);
  apps_.push_back(std::make_unique<App>(*this, name, std::move(s), options_.data_root + "/" + folder));
  return *apps_.back();
}

App* World::FindApp(const std::string& name) {
  for (auto& a : apps_)
    if (a->Name() == name) return a.get();
  return nullptr;
}

std::vector<App*> World::Apps() {
  std::vector<App*> out;
  for (auto& a : apps_) out.push_back(a.get());
  return out;
}

// Deferred, because Step may be walking apps_ when this is called; it erases the App after the
// frame loop.
void World::RemoveApp(App& app) { removing_.push_back(&app); }

void World::AddSteppable(Steppable* s) { steppables_.push_back(s); }
void World::RemoveSteppable(Steppable* s) {
  steppables_.erase(std::remove(steppables_.begin(), steppables_.end(), s), steppables_.end());
}

std::mt19937_64& World::Rng() {
  KV_ASSERT(!in_worker_, "the World's generator used from a worker task");
  return rng_;
}

void World::PostWorker(Task fn) {
  std::lock_guard<std::mutex> lock(worker_mu_);
  workers_.push_back(std::move(fn));
}

void World::DrainWorkers() {
  for (;;) {
    Task t;
    {
      std::lock_guard<std::mutex> lock(worker_mu_);
      if (workers_.empty()) return;
      // Moved out, and the lock released, before it runs, so a task can call PostWorker without
      // deadlock.
      t = std::move(workers_.front());
      workers_.pop_front();
    }
    in_worker_ = true;
    t();
    in_worker_ = false;
  }
}

Dispatch World::ServerDispatch() {
  Dispatch d;
  d.post_main = [this](Task fn) {
    std::lock_guard<std::mutex> lock(server_mu_);
    server_main_.push_back(std::move(fn));
  };
  d.post_worker = [this](Task fn) { PostWorker(std::move(fn)); };
  d.now_ms = [this] { return now_ms_; };
  return d;
}

void World::Step(double dt) {
  auto wall_start = std::chrono::steady_clock::now();
  clock_remainder_ms_ += dt * 1000.0;
  // The small margin keeps 20 steps of 0.05 s at exactly 1000 ms despite binary fractions.
  auto whole = static_cast<int64_t>(std::floor(clock_remainder_ms_ + 1e-6));
  // The fraction is carried over: with dt of 1/30 s, three steps add 33, 33 and 34 ms.
  clock_remainder_ms_ -= static_cast<double>(whole);
  now_ms_ += whole;

  DrainWorkers();
  std::vector<Task> server_batch;
  {
    std::lock_guard<std::mutex> lock(server_mu_);
    // Tasks posted while the batch runs land in the emptied list and wait for the next step.
    server_batch.swap(server_main_);
  }
  for (auto& t : server_batch) t();
  // Walks a copy, so a Step that adds or removes steppables does not disturb the loop.
  for (auto* s : std::vector<Steppable*>(steppables_)) s->Step(dt);
  DrainWorkers();
  // Indexing stays valid when a frame adds an App; that App then gets its first frame in this same
  // step.
  for (size_t i = 0; i < apps_.size(); ++i) {
    apps_[i]->Frame(dt);
    DrainWorkers();
  }
  if (!removing_.empty()) {
    for (App* gone : removing_) {
      apps_.erase(std::remove_if(apps_.begin(), apps_.end(), [&](auto& a) { return a.get() == gone; }), apps_.end());
    }
    removing_.clear();
  }
  if (options_.real_time) {
    auto target = wall_start + std::chrono::duration<double>(dt);
    std::this_thread::sleep_until(target);
  }
}

void World::RunFor(double seconds) {
  double done = 0;
  while (done + 1e-9 < seconds) {
    double dt = std::min(options_.frame_dt, seconds - done);
    Step(dt);
    done += dt;
  }
}

bool World::RunUntil(const std::function<bool()>& pred, double timeout_seconds) {
  double done = 0;
  // pred is tested before the first step, so a condition that already holds costs no virtual time,
  // even with a timeout of 0.
  while (!pred()) {
    if (done >= timeout_seconds) return false;
    Step(options_.frame_dt);
    done += options_.frame_dt;
  }
  return true;
}

}  // namespace kv
