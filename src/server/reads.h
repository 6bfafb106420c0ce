#pragma once
// Reading several database paths at once and going on with all their values on the
// server's main thread, instead of read callbacks nested one inside the other.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/context.h"

namespace kv::server {

// One path's read. value is null when the path is absent and when the read failed.
struct PathValue {
  Json value;
  bool failed = false;
};

// Reads every path on the admin connection, all at once. When the last read has
// completed, then runs on the server's main thread (never inline) with one PathValue per
// path, in the order of paths; it is dropped when the instance stops first. The read
// completions only store their value; all deciding happens in then.
void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths,
               std::function<void(const std::vector<PathValue>&)> then);

}  // namespace kv::server
