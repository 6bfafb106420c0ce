#pragma once
// A list of listeners (button clicks, value changes, end of a video clip ...).
// After calls the listeners present when it starts, in the order they were added; a
// listener may add or remove listeners meanwhile. Copying an Event gives an empty one, so
// instantiated copies of a component start without listeners. Main thread only.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kv {

template <class... Args>
class Event {
 public:
  using Listener = std::function<void(Args...)>;
  using ListenerId = uint64_t;

  Event() = default;
  Event(const Event&) {}
  Event& operator=(const Event&) { return *this; }

  // Returns an id for RemoveListener.
  ListenerId AddListener(Listener fn) {
    listeners_.push_back({++next_id_, std::move(fn)});
    return next_id_;
  }
  void RemoveListener(ListenerId id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
      if (it->first == id) {
        listeners_.erase(it);
        return;
      }
  }
  void RemoveAllListeners() { listeners_.clear(); }
  size_t ListenerCount() const { return listeners_.size(); }

  void Fire(Args... args) const {
    auto copy = listeners_;
    for (auto& l : copy)
      if (l.second) l.second(args...);
  }

 private:
  std::vector<std::pair<ListenerId, Listener>> listeners_;
  ListenerId next_id_ = 0;
};

}  // namespace kv
