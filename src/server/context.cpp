/*
 * Ties the lifetime of posted work and write triggers to one server instance through a shared
 * alive flag. Closures hold the flag itself and not the context, so they can still check it after
 * the context is destroyed. Stop clears the flag first and then unregisters the triggers.
 */
#include "server/context.h"

#include "platform/schema.h"

namespace kv::server {

ServerContext::ServerContext(kv::db::Database admin, kv::db::EmbeddedStore& store, Dispatch dispatch,
                             ServerSettings settings, std::shared_ptr<ServerLog> log)
    : db_(std::move(admin)),
      store_(store),
      dispatch_(std::move(dispatch)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

ServerContext::~ServerContext() { Stop(); }

void ServerContext::Stop() {
  alive_->store(false);
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list out lets the store be called without mu_ held, and a second Stop finds
    // nothing to remove.
    ids.swap(triggers_);
  }
  for (auto id : ids) store_.RemoveTrigger(id);
}

void ServerContext::Post(std::function<void()> fn) {
  auto alive = alive_;
  // A stopped instance queues nothing: a late answer on another thread (an HTTP client
  // being joined while its owner goes) must not reach a main queue that is going too.
  if (!alive->load()) return;
  dispatch_.post_main([alive, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

bool ServerContext::CountCommit() {
  // With a count of 2, the first commit lowers it to 1 and returns false; the second lowers it to
  // 0, stops and returns true. At 0 the next commit stops at once.
  int n = crash_after_.load();
  if (n < 0) return false;
  if (n == 0 || crash_after_.fetch_sub(1) == 1) {
    Log("stopping right after a commit (fault injection)");
    Stop();
    return true;
  }
  return false;
}

std::string ServerContext::NewTid() { return db_.Ref(schema::kTransactions).Push().Key(); }

void ServerContext::OnWrite(const std::string& pattern, std::function<void(const kv::db::Change&)> fn) {
  auto alive = alive_;
  uint64_t id = store_.OnWrite(pattern, dispatch_, [alive, fn = std::move(fn)](const kv::db::Change& c) {
    if (alive->load()) fn(c);
  });
  std::lock_guard<std::mutex> lock(mu_);
  triggers_.push_back(id);
}

}  // namespace kv::server
