/*
 * Reads a batch of database paths in parallel and hands the collected values to a callback posted
 * to the main thread. ReadRound shares one mutex-guarded gather object among its read callbacks,
 * and the last one to finish passes the values on. ReadPaths chains one or two such rounds, and
 * only the final step is posted.
 */
#include "server/reads.h"

#include <mutex>

namespace kv::server {

namespace {

// Reads paths at once; done(values) runs on the worker that completed the last read
// (inline when there are no paths).
void ReadRound(const std::shared_ptr<ServerContext>& ctx, const std::vector<std::string>& paths,
               std::function<void(PathValues)> done) {
  if (paths.empty()) {
    done({});
    return;
  }
  struct Gather {
    std::mutex mu;
    PathValues values;
    size_t pending = 0;
  };
  auto g = std::make_shared<Gather>();
  g->values.resize(paths.size());
  // Set before the first read starts, because completions may count it down while this loop is
  // still issuing reads.
  g->pending = paths.size();
  for (size_t i = 0; i < paths.size(); ++i) {
    ctx->Ref(paths[i]).GetValue([g, i, done](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
      PathValues all;
      {
        std::lock_guard<std::mutex> lock(g->mu);
        g->values[i].failed = static_cast<bool>(e);
        if (!e) g->values[i].value = s.Value();
        if (--g->pending > 0) return;
        // Moved out under the lock, so that done runs after the mutex is released.
        all = std::move(g->values);
      }
      done(std::move(all));
    });
  }
}

}  // namespace

void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths,
               std::function<void(const PathValues&)> then) {
  ReadPaths(ctx, std::move(paths), NextPaths(), std::move(then));
}

void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths, NextPaths next,
               std::function<void(const PathValues&)> then) {
  ReadRound(ctx, paths, [ctx, next, then](PathValues first) {
    std::vector<std::string> more = next ? next(first) : std::vector<std::string>();
    if (more.empty()) {
      ctx->Post([first = std::move(first), then] { then(first); });
      return;
    }
    ReadRound(ctx, more, [ctx, first = std::move(first), then](PathValues second) {
      // Copied, since a capture is const inside a lambda that is not mutable.
      PathValues all = first;
      for (auto& v : second) all.push_back(std::move(v));
      ctx->Post([all = std::move(all), then] { then(all); });
    });
  });
}

}  // namespace kv::server
