#include "server/reads.h"

#include <mutex>

namespace kv::server {

void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths,
               std::function<void(const std::vector<PathValue>&)> then) {
  struct Gather {
    std::mutex mu;
    std::vector<PathValue> values;
    size_t pending = 0;
  };
  auto g = std::make_shared<Gather>();
  g->values.resize(paths.size());
  g->pending = paths.size();
  if (paths.empty()) {
    ctx->Post([g, then] { then(g->values); });
    return;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    ctx->Ref(paths[i]).GetValue([ctx, g, i, then](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(g->mu);
        g->values[i].failed = static_cast<bool>(e);
        if (!e) g->values[i].value = s.Value();
        last = --g->pending == 0;
      }
      if (last) ctx->Post([g, then] { then(g->values); });
    });
  }
}

}  // namespace kv::server
