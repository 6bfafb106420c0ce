#include "platform/render/input.h"

#include <SDL2/SDL.h>

#include "platform/engine/engine.h"
#include "platform/render/hit_test.h"
#include "platform/render/painter.h"

namespace kv::render {

namespace {

// Drops the last UTF-8 character of s.
void PopUtf8(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

const Placed* FindById(const Placement& pl, uint64_t id) {
  for (const Placed& p : pl.items)
    if (p.node->id() == id) return &p;
  return nullptr;
}

void BlurAll(const Placement& pl, const TextInput* except = nullptr) {
  for (const Placed& p : pl.items)
    if (auto* in = p.node->Get<TextInput>(); in && in != except) in->Blur();
}

}  // namespace

TextInput* FocusedInput(const Placement& pl) {
  for (const Placed& p : pl.items)
    if (auto* in = p.node->Get<TextInput>(); in && in->focused && in->IsLive()) return in;
  return nullptr;
}

void InputRouter::Handle(const SDL_Event& e, Engine& engine, const Placement& pl, const View& view, float ratio) {
  auto scene_at = [&](int x, int y) {
    return view.ToScene({static_cast<float>(x) * ratio, static_cast<float>(y) * ratio});
  };
  switch (e.type) {
    case SDL_MOUSEBUTTONDOWN: {
      if (e.button.button != SDL_BUTTON_LEFT) return;
      pressed_ = true;
      Vec2 q = scene_at(e.button.x, e.button.y);
      Target t = FindTarget(pl, q);
      pressed_node_ = t.empty() ? 0 : t.item->node->id();
      return;
    }
    case SDL_MOUSEBUTTONUP: {
      if (e.button.button != SDL_BUTTON_LEFT || !pressed_) return;
      pressed_ = false;
      Tap(pl, scene_at(e.button.x, e.button.y));
      return;
    }
    case SDL_MOUSEWHEEL: {
      int mx = 0, my = 0;
#if SDL_VERSION_ATLEAST(2, 26, 0)
      mx = e.wheel.mouseX;
      my = e.wheel.mouseY;
#else
      SDL_GetMouseState(&mx, &my);
#endif
      if (ScrollArea* s = FindScrollArea(pl, scene_at(mx, my))) {
        float step = 0.1f * static_cast<float>(e.wheel.y);
        if (s->vertical) s->SetScrollY(s->scroll_y() + step);
        else if (s->horizontal) s->SetScrollX(s->scroll_x() - step);
      }
      return;
    }
    case SDL_TEXTINPUT:
      Type(engine, pl, e.text.text);
      return;
    case SDL_KEYDOWN: {
      SDL_Keycode k = e.key.keysym.sym;
      if (k == SDLK_ESCAPE || k == SDLK_AC_BACK) {
        if (open_dropdown_) open_dropdown_ = 0;
        else engine.PressBack();
      } else if (k == SDLK_BACKSPACE) {
        Backspace(engine, pl);
      } else if (k == SDLK_RETURN || k == SDLK_KP_ENTER) {
        Enter(engine, pl);
      } else if (k == SDLK_TAB) {
        FocusNext(pl);
      } else if (k == SDLK_v && (e.key.keysym.mod & KMOD_CTRL)) {
        if (char* clip = SDL_GetClipboardText()) {
          std::string text = clip;
          SDL_free(clip);
          for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
          Type(engine, pl, text);
        }
      }
      return;
    }
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_LOST: focused_ = false; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: focused_ = true; break;
        case SDL_WINDOWEVENT_MINIMIZED: minimised_ = true; break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED: minimised_ = false; break;
        default: return;
      }
      UpdatePause(engine);
      return;
    default:
      return;
  }
}

void InputRouter::UpdatePause(Engine& engine) {
  if (!options_.background_on_focus_loss) return;
  engine.SetPaused(minimised_ || !focused_);
}

void InputRouter::Tap(const Placement& pl, Vec2 q) {
  if (open_dropdown_) {
    // The open list takes the tap: an option selects, anywhere else closes it.
    const Placed* dd = FindById(pl, open_dropdown_);
    open_dropdown_ = 0;
    if (!dd) return;
    std::vector<Rect> options = DropdownOptionRects(pl, *dd);
    for (size_t k = 0; k < options.size(); ++k)
      if (options[k].Contains(q)) {
        if (dd->node->Get<Dropdown>()->Select(static_cast<int>(k))) {
          ++taps_;
          if (on_tap) on_tap(*dd->node);
        }
        return;
      }
    return;
  }
  Target t = FindTarget(pl, q);
  uint64_t id = t.empty() ? 0 : t.item->node->id();
  if (t.empty() || id != pressed_node_) {
    BlurAll(pl);
    return;
  }
  BlurAll(pl, t.input);
  bool took = false;
  if (t.button) took = t.button->Press();
  else if (t.toggle) took = t.toggle->Press();
  else if (t.dropdown) {
    open_dropdown_ = id;
    took = true;
  } else if (t.input) {
    t.input->Focus();
    SDL_StartTextInput();
    took = true;
  }
  if (took) {
    ++taps_;
    if (on_tap) on_tap(*t.item->node);
  }
}

void InputRouter::Type(Engine& engine, const Placement& pl, const std::string& text) {
  if (engine.KeyboardShown()) {
    auto kb = engine.keyboard();
    kb->SetText(kb->text + text);
    return;
  }
  if (TextInput* in = FocusedInput(pl)) in->Type(in->text() + text);
}

void InputRouter::Backspace(Engine& engine, const Placement& pl) {
  if (engine.KeyboardShown()) {
    auto kb = engine.keyboard();
    std::string t = kb->text;
    PopUtf8(t);
    kb->SetText(t);
    return;
  }
  if (TextInput* in = FocusedInput(pl)) {
    std::string t = in->text();
    PopUtf8(t);
    in->Type(t);
  }
}

void InputRouter::Enter(Engine& engine, const Placement& pl) {
  if (engine.KeyboardShown()) {
    engine.keyboard()->Done();
    return;
  }
  if (TextInput* in = FocusedInput(pl)) {
    in->Submit();
    in->Blur();
  }
}

void InputRouter::FocusNext(const Placement& pl) {
  std::vector<TextInput*> inputs;
  for (const Placed& p : pl.items)
    if (auto* in = p.node->Get<TextInput>(); in && in->interactable && in->IsLive()) inputs.push_back(in);
  if (inputs.empty()) return;
  size_t next = 0;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i]->focused) next = (i + 1) % inputs.size();
  BlurAll(pl);
  inputs[next]->Focus();
}

}  // namespace kv::render
