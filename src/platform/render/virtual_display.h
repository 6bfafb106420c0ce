#pragma once
// A private X server without a screen (Xvfb) for tests and benchmarks that open real
// windows: Start() lets the server pick a free display number (-displayfd), so several
// runs side by side never share one, and points DISPLAY at it until the object goes.
#include <memory>
#include <string>

#include <sys/types.h>

namespace kv::render {

class VirtualDisplay {
 public:
  // nullptr, with a reason, when Xvfb is missing or does not come up within the time.
  static std::unique_ptr<VirtualDisplay> Start(std::string* error, int width = 1280, int height = 1024,
                                               double timeout_seconds = 20);
  ~VirtualDisplay();  // stops the server and puts DISPLAY back
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":<number>"

 private:
  VirtualDisplay() = default;
  pid_t pid_ = -1;
  std::string name_;
  bool had_display_ = false;
  std::string old_display_;
};

}  // namespace kv::render
