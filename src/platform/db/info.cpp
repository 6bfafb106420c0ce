/*
 * Answers .info paths from the connection's own state and keeps the .info/connected listeners,
 * whose shared active flag can stop a callback that is already queued.
 */
#include "platform/db/info.h"

namespace kv::db::embedded {

bool IsInfo(const Segs& segs) { return !segs.empty() && segs[0] == ".info"; }

bool InfoAnswerer::IsConnectedPath(const Segs& segs) { return segs.size() == 2 && segs[1] == "connected"; }

Json InfoAnswerer::ValueOf(const Segs& segs, bool connected) {
  if (segs.size() == 2 && segs[1] == "serverTimeOffset") return 0;
  if (IsConnectedPath(segs)) return connected;
  return Json();
}

ListenerHandle InfoAnswerer::KeepConnectedListener(std::shared_ptr<std::atomic<bool>> active,
                                                   std::shared_ptr<ValueListener> cb) {
  // Counting starts from the bare top bit, so the first handle is 2^63 + 1 and OwnsHandle
  // recognises it.
  ListenerHandle id = ++next_id_;
  connected_[id] = Kept{std::move(active), std::move(cb)};
  return id;
}

void InfoAnswerer::Remove(ListenerHandle handle) {
  auto it = connected_.find(handle);
  if (it == connected_.end()) return;
  // Tasks already posted share this flag; clearing it makes them skip the callback after the entry
  // is gone.
  it->second.active->store(false);
  connected_.erase(it);
}

void InfoAnswerer::ConnectedChanged(bool connected, const Dispatch& dispatch) const {
  for (const auto& [id, l] : connected_) {
    // Copies the entry, so the task outlives its erasure.
    dispatch.post_main([l = l, connected] {
      if (l.active->load()) (*l.cb)(Error{}, DataSnapshot(".info/connected", Json(connected)));
    });
  }
}

std::vector<std::shared_ptr<ValueListener>> InfoAnswerer::Close() {
  std::vector<std::shared_ptr<ValueListener>> out;
  for (auto& [id, l] : connected_) {
    l.active->store(false);
    out.push_back(std::move(l.cb));
  }
  connected_.clear();
  return out;
}

}  // namespace kv::db::embedded
