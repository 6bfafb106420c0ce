#pragma once
// Mouse, keyboard and window events of the window client, turned into what a person does
// on the phone's screen:
//   * a click (left button down and up on the same control) is a tap on the control that
//     hit_test.h finds under the pointer: Button::Press, Toggle::Press; a drop-down opens
//     its list and a tap on an option selects it (Dropdown::Select); a text input takes
//     the focus (TextInput::Focus; the others are blurred); a tap anywhere else blurs;
//   * typed text goes to the touch keyboard while one is open (Engine::ShowKeyboard),
//     otherwise to the focused text input (TextInput::Type, so its limits hold);
//     Backspace deletes the last character, Enter is the done key (Keyboard::Done, or
//     TextInput::Submit and blur), Tab moves the focus to the next input, Ctrl+V pastes;
//   * Escape (and the Android back key) is the back key (Engine::PressBack); with a
//     drop-down's list open it closes the list instead;
//   * the mouse wheel scrolls the scroll area under the pointer;
//   * losing the focus or being minimised sends the app to the background
//     (Engine::SetPaused(true)); getting both back returns it.
// Main thread only, between frames of the App, like a bot's taps.
#include <cstdint>
#include <functional>

#include "platform/engine/components.h"
#include "platform/render/placement.h"
#include "platform/render/view.h"

union SDL_Event;

namespace kv::render {

struct InputOptions {
  bool background_on_focus_loss = true;
};

class InputRouter {
 public:
  explicit InputRouter(InputOptions options = {}) : options_(options) {}

  // Handles one event for the App shown with `view`. placement: where the App's nodes lie
  // now (PlaceScene); pixel_ratio: drawable pixels per window coordinate (high-density screens).
  void Handle(const SDL_Event& event, Engine& engine, const Placement& placement, const View& view,
              float pixel_ratio = 1);

  // The drop-down whose list is open (its node id), 0 when none.
  uint64_t open_dropdown() const { return open_dropdown_; }
  // Told after every tap that reached a control, with the control's node.
  std::function<void(const Node&)> on_tap;
  int taps() const { return taps_; }

 private:
  void Tap(const Placement& placement, Vec2 scene_point);
  void Type(Engine& engine, const Placement& placement, const std::string& text);
  void Backspace(Engine& engine, const Placement& placement);
  void Enter(Engine& engine, const Placement& placement);
  void FocusNext(const Placement& placement);
  void UpdatePause(Engine& engine);

  InputOptions options_;
  uint64_t pressed_node_ = 0;  // the control under the pointer when the button went down
  bool pressed_ = false;
  uint64_t open_dropdown_ = 0;
  bool focused_ = true, minimised_ = false;
  int taps_ = 0;
};

// The focused, live text input of the placement, or nullptr.
TextInput* FocusedInput(const Placement& placement);

}  // namespace kv::render
