#pragma once
// The local seat's dice list (`allDice`), fetched in chunks from the room node's
// `dm/<seat flag>/<start index>`. The read completes on a worker thread while rolls
// read the list on the main thread, so the list is guarded by a lock held for the
// append and for every read. At most one fetch runs at a time: a fetch asked for while
// another is running shares the running one, and a chunk is appended only when its key
// still equals the list's length, so no chunk is ever appended twice.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/dispatch.h"

namespace kv::match {

class DiceSource : public std::enable_shared_from_this<DiceSource> {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // listRef: room node + "/dm/" + seat flag.
  static std::shared_ptr<DiceSource> Create(db::DatabaseReference listRef, LogFn log);

  // `ReadDR`: reads the chunk keyed by the list's current length and appends it. The handle
  // completes once the chunk has been appended or the read has failed or found nothing.
  TaskHandle ReadDR();

  // Runs fn with the list under the lock (the read of a roll).
  template <class Fn>
  auto WithList(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(std::span<const int>(all_dice_));
  }
  size_t Size() const;
  std::vector<int> Copy() const;
  bool FetchRunning() const;
  // Fetches started and chunks appended / refused (diagnostics and tests).
  int FetchCount() const;
  int AppendCount() const;
  int RefusedCount() const;

  // Stops appending (the screen has closed); a completion still pending only completes.
  void Close();

 private:
  DiceSource(db::DatabaseReference listRef, LogFn log) : list_ref_(std::move(listRef)), log_(std::move(log)) {}
  void OnRead(size_t key, const db::Error& err, const db::DataSnapshot& snap, TaskHandle done);

  db::DatabaseReference list_ref_;
  LogFn log_;
  mutable std::mutex mu_;
  std::vector<int> all_dice_;
  bool running_ = false;
  bool closed_ = false;
  TaskHandle running_handle_;
  int fetches_ = 0, appends_ = 0, refused_ = 0;
};

// Parses a dice chunk: a JSON list whose items are all integers 1..6 (an object keyed
// "0", "1", ... is read as a list). False with a reason otherwise.
bool ParseDiceChunk(const db::Json& value, std::vector<int>& out, std::string* why);

}  // namespace kv::match
