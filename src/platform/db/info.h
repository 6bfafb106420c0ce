#pragma once
// Internal to the embedded store: the ".info" locations a connection answers itself,
// also while offline, without asking the store:
//   .info/connected         true unless the connection is offline; its value listeners
//                           hear every change made by SetFaults/SetOffline;
//   .info/serverTimeOffset  0 (the store's clock is the server clock);
//   any other .info path    null.
// .info locations are never written. Not thread-safe: the connection's lock guards it.
#include <atomic>
#include <map>
#include <memory>

#include "platform/db/database.h"
#include "platform/db/write.h"

namespace kv::db::embedded {

bool IsInfo(const Segs& segs);

class InfoAnswerer {
 public:
  // The value at an .info path.
  static Json ValueOf(const Segs& segs, bool connected);
  static bool IsConnectedPath(const Segs& segs);
  // Handles of the listeners kept here, apart from the store's.
  static bool OwnsHandle(ListenerHandle handle) { return (handle & kHandleBit) != 0; }

  // Keeps a value listener on .info/connected; its first value is posted by the caller.
  ListenerHandle KeepConnectedListener(std::shared_ptr<std::atomic<bool>> active, std::shared_ptr<ValueListener> cb);
  void Remove(ListenerHandle handle);
  // Tells every kept listener the new state through dispatch.post_main.
  void ConnectedChanged(bool connected, const Dispatch& dispatch) const;
  // Silences every kept listener; the callbacks are handed out to be destroyed by the
  // caller once its lock is released.
  std::vector<std::shared_ptr<ValueListener>> Close();

 private:
  static constexpr ListenerHandle kHandleBit = ListenerHandle{1} << 63;
  struct Kept {
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<ValueListener> cb;
  };
  std::map<ListenerHandle, Kept> connected_;
  ListenerHandle next_id_ = kHandleBit;
};

}  // namespace kv::db::embedded
