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

using PathValues = std::vector<PathValue>;
// Names the paths of a second round of reads from the values of the first ({}: none).
// It runs off the main thread, so it may only compute paths from its argument.
using NextPaths = std::function<std::vector<std::string>(const PathValues&)>;

// Reads every path on the admin connection, all at once. When the last read has
// completed, then runs on the server's main thread (never inline) with one PathValue per
// path, in the order of paths; it is dropped when the instance stops first. The read
// completions only store their value; all deciding happens in then.
void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths,
               std::function<void(const PathValues&)> then);
// The same with a second round for paths the first round's values name (a room node
// whose path is in the server record): the second round starts as soon as the first
// has completed, and then gets the values of both rounds, the first round's first.
void ReadPaths(const std::shared_ptr<ServerContext>& ctx, std::vector<std::string> paths, NextPaths next,
               std::function<void(const PathValues&)> then);

}  // namespace kv::server
