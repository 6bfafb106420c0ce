/*
 * Grows one in-memory list of dice faces by reading stored chunks on demand. ReadDR takes the key
 * from the list's current length, the database callback passes the result to OnRead, and
 * ParseDiceChunk must accept the whole chunk before it is appended. One mutex guards the list,
 * flags and counters. The handle completes whatever the outcome, so a waiter learns of a failure
 * from the list's size or the log.
 */
#include "match/dice_source.h"

namespace kv::match {

std::shared_ptr<DiceSource> DiceSource::Create(db::DatabaseReference listRef, LogFn log) {
  return std::shared_ptr<DiceSource>(new DiceSource(std::move(listRef), std::move(log)));
}

bool ParseDiceChunk(const db::Json& value, std::vector<int>& out, std::string* why) {
  out.clear();
  std::vector<const db::Json*> items;
  if (value.is_array()) {
    for (const auto& v : value) items.push_back(&v);
  } else if (value.is_object()) {
    // A list stored with gaps reads back as an object; only contiguous "0".."n-1" is a list.
    for (size_t i = 0; i < value.size(); ++i) {
      // An object with keys "0" and "2" has size 2 but no key "1", so it is refused.
      auto it = value.find(std::to_string(i));
      if (it == value.end()) {
        if (why) *why = "not a list";
        return false;
      }
      items.push_back(&*it);
    }
  } else {
    if (why) *why = value.is_null() ? "no chunk" : "not a list";
    return false;
  }
  if (items.empty()) {
    if (why) *why = "empty list";
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const db::Json& v = *items[i];
    // A float passes when it is whole: 3.0 becomes face 3, while 3.5 is refused.
    bool integral = v.is_number_integer() || v.is_number_unsigned() ||
                    (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
    int64_t face = integral ? (v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>()) : 0;
    if (!integral || face < 1 || face > 6) {
      if (why) *why = "item " + std::to_string(i) + " is not a face 1-6: " + v.dump();
      // Faces taken so far are dropped, so a failed parse leaves out empty.
      out.clear();
      return false;
    }
    out.push_back(static_cast<int>(face));
  }
  return true;
}

TaskHandle DiceSource::ReadDR() {
  size_t key;
  TaskHandle done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return TaskHandle::Completed();
    // A second caller gets the running fetch's handle, so the same key is not read twice at once.
    if (running_) return running_handle_;
    running_ = true;
    running_handle_ = done;
    // With 40 faces held, the next chunk is the child named "40".
    key = all_dice_.size();
    ++fetches_;
  }
  auto self = shared_from_this();
  // Called outside the lock: OnRead takes the same non-recursive mutex and would deadlock if the
  // callback ran at once on this thread. Capturing self keeps the object alive until then.
  list_ref_.Child(std::to_string(key)).GetValue([self, key, done](const db::Error& err, const db::DataSnapshot& snap) {
    self->OnRead(key, err, snap, done);
  });
  return done;
}

void DiceSource::OnRead(size_t key, const db::Error& err, const db::DataSnapshot& snap, TaskHandle done) {
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared on every outcome, so a failed or absent chunk can be asked for again.
    running_ = false;
    if (closed_) {
      // The screen has gone; nothing to append to.
    } else if (err) {
      message = "dice chunk " + std::to_string(key) + " read failed: " + err.message;
    } else if (!snap.Exists()) {
      message = "dice chunk " + std::to_string(key) + " not there yet";
    } else if (key != all_dice_.size()) {
      ++refused_;
      message = "dice chunk " + std::to_string(key) + " already appended";
    } else {
      std::vector<int> faces;
      std::string why;
      if (ParseDiceChunk(snap.Value(), faces, &why)) {
        all_dice_.insert(all_dice_.end(), faces.begin(), faces.end());
        ++appends_;
      } else {
        ++refused_;
        message = "dice chunk " + std::to_string(key) + " refused: " + why;
      }
    }
    // Logged under the lock so that Close() (the screen ending) waits for it.
    if (!message.empty() && log_) log_(message);
  }
  // Completed after the lock is released, so a waiter that runs at once can call Size() or
  // ReadDR().
  done.Complete();
}

size_t DiceSource::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_dice_.size();
}
std::vector<int> DiceSource::Copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_dice_;
}
bool DiceSource::FetchRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}
int DiceSource::FetchCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}
int DiceSource::AppendCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return appends_;
}
int DiceSource::RefusedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}
void DiceSource::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

}  // namespace kv::match
