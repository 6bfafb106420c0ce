/*
 * Builds one phone's runtime and steps it. RunOnMain may be called from other threads and only
 * queues; each Frame drains that queue first and then runs the engine, so posted work is done
 * before the engine's next step. The Dispatch hands out this queue together with the World's
 * workers and clock, and its closures hold this App by pointer.
 */
#include "platform/app.h"

#include <filesystem>

#include "platform/assert.h"
#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {

App::App(World& world, std::string name, Settings settings, std::string data_root)
    : world_(world), name_(std::move(name)), settings_(std::move(settings)), data_root_(std::move(data_root)) {
  std::filesystem::create_directories(data_root_ + "/persistent");
  std::filesystem::create_directories(data_root_ + "/temporary");
  engine_ = std::make_unique<Engine>(*this);
}

App::~App() {
  // The engine's scene holds controllers that may refer to services; end it first.
  engine_.reset();
  state_.clear();
}

void App::RunOnMain(Task fn) {
  std::lock_guard<std::mutex> lock(main_mu_);
  main_queue_.push_back(std::move(fn));
}

Dispatch App::dispatch() {
  Dispatch d;
  d.post_main = [this](Task fn) { RunOnMain(std::move(fn)); };
  d.post_worker = [this](Task fn) { world_.PostWorker(std::move(fn)); };
  d.now_ms = [this] { return world_.NowMs(); };
  return d;
}

int64_t App::NowMs() const { return world_.NowMs(); }

void App::DrainMainQueue() {
  // Tasks posted while draining run in the next frame, in order.
  std::vector<Task> batch;
  {
    // Held only for the swap: a task that calls RunOnMain would otherwise deadlock on main_mu_.
    std::lock_guard<std::mutex> lock(main_mu_);
    batch.swap(main_queue_);
  }
  for (auto& t : batch) t();
}

bool App::OnMainThread() const {
  return std::this_thread::get_id() == main_thread_ && !world_.InWorkerTask();
}

void App::Frame(double dt) {
  KV_ASSERT(OnMainThread(), "App::Frame off the App's main thread");
  DrainMainQueue();
  engine_->Frame(dt);
}

}  // namespace kv
