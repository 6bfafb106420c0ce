#pragma once
// Components of the engine layer: user-interface widgets, animation, audio, video and
// 2D physics. Add them with node.Add<T>() and look them up with Get<T>().
// Plain values are public fields; clamped or notifying values go through methods.
// "Press"/"Select"/"Type"-style methods stand for what a user does on the screen: they
// respect interactable/enabled/active; Fire on an event does not.
#include <map>
#include <string>
#include <vector>

#include "platform/engine/event.h"
#include "platform/engine/node.h"

namespace kv {

// ---------------------------------------------------------------- user interface

// Label label.
class Label : public ComponentOf<Label> {
 public:
  std::string text;
  Color color = Color::Black();
  bool rich_text = true;  // tags such as <b>, <color=#ff0000> are markup, not text
  int font_size = 14;
  // text with rich-text tags removed (when rich_text is on).
  std::string PlainText() const;
};

// Tappable button. on_click listeners run on Press() (a user tap) or on_click.Fire().
class Button : public ComponentOf<Button> {
 public:
  bool interactable = true;
  Event<> on_click;
  // A user tap: runs on_click when interactable, enabled and active in the hierarchy.
  // Returns whether the click happened.
  bool Press();
};

// ImageView with colour, sprite (resource path such as "Texture/winner") and fill amount.
class ImageView : public ComponentOf<ImageView> {
 public:
  Color color = Color::White();
  std::string sprite;  // resource path; empty: plain colour
  bool touchable = true;
  float fill() const { return fill_amount_; }
  void SetFill(float v);  // clamped to 0..1
 private:
  float fill_amount_ = 1;
};

// ImageView showing a texture (a picture address, a render texture name).
class TextureView : public ComponentOf<TextureView> {
 public:
  Color color = Color::White();
  std::string texture;
};

class Toggle : public ComponentOf<Toggle> {
 public:
  bool interactable = true;
  Event<bool> on_change;
  bool is_on() const { return is_on_; }
  // Sets the value; listeners run when it changes.
  void SetOn(bool on);
  void SetOnQuietly(bool on) { is_on_ = on; }
  // A user tap: flips the value when interactable, enabled and active. Returns whether it did.
  bool Press();

 private:
  bool is_on_ = false;
};

// Drop-down list. The selected index always lies within the options (0 when there are none).
class Dropdown : public ComponentOf<Dropdown> {
 public:
  bool interactable = true;
  Event<int> on_change;
  const std::vector<std::string>& options() const { return options_; }
  void AddOptions(const std::vector<std::string>& more);
  // Empties the options; the value becomes 0 (without notifying).
  void ClearOptions();
  void SetOptions(std::vector<std::string> options);  // value re-clamped, no notification
  int value() const { return value_; }
  // Clamped to the options; listeners run when the clamped value changes.
  void SetValue(int v);
  void SetValueQuietly(int v);
  // Label of the selected option, "" when there are none.
  std::string SelectedText() const;
  // A user choice: SetValue when interactable, enabled and active. Returns whether it did.
  bool Select(int index);

 private:
  int Clamp(int v) const;
  std::vector<std::string> options_;
  int value_ = 0;
};

// Label input. on_change runs on every change of text; on_submit (and on_edit_end)
// when the user finishes with the done/enter key.
class TextInput : public ComponentOf<TextInput> {
 public:
  bool interactable = true;
  int max_chars = 0;  // 0: unlimited
  std::string placeholder;
  Event<const std::string&> on_change;
  Event<const std::string&> on_submit;
  Event<const std::string&> on_edit_end;
  const std::string& text() const { return text_; }
  // Sets the text (cut to max_chars, in characters); listeners run when it changes.
  void SetText(const std::string& t);
  void SetTextQuietly(const std::string& t);
  // A user typing t (replacing the text) when interactable, enabled and active.
  bool Type(const std::string& t);
  // The user pressed done: on_submit then on_edit_end with the current text.
  void Submit();
  bool focused = false;
  void Focus() { focused = true; }
  void Blur() { focused = false; }

 private:
  std::string text_;
};

// ScrollBar: value and size in 0..1.
class ScrollBar : public ComponentOf<ScrollBar> {
 public:
  Event<float> on_change;
  float size = 0.2f;
  float value() const { return value_; }
  void SetValue(float v);  // clamped to 0..1; listeners run when it changes
 private:
  float value_ = 0;
};

// Scroll area. Normalised positions are 0..1 (vertical: 0 bottom, 1 top). content is the
// node that scrolls; the optional scrollbars follow the positions.
class ScrollArea : public ComponentOf<ScrollArea> {
 public:
  Node* content = nullptr;  // not copied by CloneTree: set it on the copy
  bool horizontal = false;
  bool vertical = true;
  ScrollBar* vertical_bar = nullptr;
  ScrollBar* horizontal_bar = nullptr;
  Event<Vec2> on_change;
  Vec2 scroll_position() const { return pos_; }
  void SetScrollPosition(Vec2 p);  // each axis clamped to 0..1
  float scroll_y() const { return pos_.y; }
  void SetScrollY(float v);
  float scroll_x() const { return pos_.x; }
  void SetScrollX(float v);
  void RemapNodes(const std::function<Node*(Node*)>& map) override;

 private:
  Vec2 pos_{0, 1};
};

struct Padding {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// Layout containers: arrange the active children of their node. The engine rearranges
// every active layout at the end of each frame; Arrange() does it at once.
class Layout : public Component {
 public:
  Padding padding;
  float spacing = 0;
  FrameRole frame_role() const override { return FrameRole::Layout; }
  // Grow the node's size to fit the arranged children (along the layout direction).
  bool fit_content = false;
  virtual void Arrange() = 0;
};

// Children top to bottom, centred horizontally; each child takes its own height.
class ColumnLayout : public ComponentOf<ColumnLayout, Layout> {
 public:
  void Arrange() override;
};

// Children left to right, centred vertically; each child takes its own width.
class RowLayout : public ComponentOf<RowLayout, Layout> {
 public:
  void Arrange() override;
};

// Cells of cell_size, rows left to right then top to bottom; columns columns
// (0: as many as fit in the node's width).
class GridLayout : public ComponentOf<GridLayout, Layout> {
 public:
  Vec2 cell_size{100, 100};
  Vec2 cell_gap{0, 0};
  int columns = 0;
  void Arrange() override;
};

// ---------------------------------------------------------------- animation

// Piecewise linear curve of (time, value) keys; clamps outside the keys.
class Curve {
 public:
  struct Key {
    float time, value;
  };
  Curve() = default;
  explicit Curve(std::vector<Key> keys);
  static Curve Linear(float t0, float v0, float t1, float v1);
  static Curve EaseInOut(float t0, float v0, float t1, float v1);
  void AddKey(float time, float value);
  float Evaluate(float time) const;
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
  bool ease_ = false;
};

// StateMachine: state and parameters recorded; speed scales its (recorded) play time.
class StateMachine : public ComponentOf<StateMachine> {
 public:
  float speed = 1;
  void Play(const std::string& state) {
    state_ = state;
    ++play_count_;
  }
  const std::string& state() const { return state_; }
  int play_count() const { return play_count_; }
  void SetFlag(const std::string& k, bool v) { bools_[k] = v; }
  bool Flag(const std::string& k) const;
  void SetNumber(const std::string& k, float v) { floats_[k] = v; }
  float Number(const std::string& k) const;
  void SetCount(const std::string& k, int v) { ints_[k] = v; }
  int Count(const std::string& k) const;
  void Signal(const std::string& k) { triggers_[k] = true; }
  void ClearSignal(const std::string& k) { triggers_.erase(k); }
  bool Signalled(const std::string& k) const { return triggers_.count(k) > 0; }

 private:
  std::string state_;
  int play_count_ = 0;
  std::map<std::string, bool> bools_;
  std::map<std::string, float> floats_;
  std::map<std::string, int> ints_;
  std::map<std::string, bool> triggers_;
};

// Tween: animates the node's local scale or position from `from` to `to` over `duration`
// seconds (or only keeps time with target None). Advanced by the engine each frame with the
// scaled frame time (unscaled with real_time_clock). loops: 1 once, n times, -1 forever;
// ping_pong goes back and forth. on_done runs when the last loop ends.
class Tween : public ComponentOf<Tween> {
 public:
  enum class Target { None, Scale, Position };
  Target target = Target::None;
  Vec3 from{1, 1, 1};
  Vec3 to{1, 1, 1};
  float duration = 1;
  int loops = 1;
  bool ping_pong = false;
  bool real_time_clock = false;
  Event<> on_done;
  FrameRole frame_role() const override { return FrameRole::Tween; }
  void Play();  // from the start
  void Stop();  // stays where it is
  bool running() const { return running_; }
  float elapsed() const { return elapsed_; }
  // Used by the engine: advance by dt seconds.
  void Advance(float dt);

 private:
  void Apply(float t);
  bool running_ = false;
  float elapsed_ = 0;
};

// ---------------------------------------------------------------- audio and video

// Audio source. Nothing is heard; plays are counted so tests can see them.
class SoundSource : public ComponentOf<SoundSource> {
 public:
  std::string clip;
  float volume = 1;
  bool loop = false;
  bool mute = false;
  void Play();
  void PlayOnce(const std::string& one_shot_clip);
  void Stop() { playing_ = false; }
  bool playing() const { return playing_; }
  // Play() and PlayOnce() calls made while enabled.
  int play_count() const { return play_count_; }
  const std::string& last_clip() const { return last_clip_; }

 private:
  bool playing_ = false;
  int play_count_ = 0;
  std::string last_clip_;
};

// Video player rendering into a named target texture. With a known length the engine
// advances playback (unscaled time) and raises on_end at the end of the clip;
// Finish() does that at once. A looping clip starts over, otherwise playback stops.
class VideoView : public ComponentOf<VideoView> {
 public:
  std::string url;
  std::string target;
  bool looping = false;
  double length = 0;  // seconds; 0: unknown, the clip never ends by itself
  Event<VideoView&> on_end;
  Event<VideoView&> on_ready;
  Event<VideoView&, const std::string&> on_error;
  FrameRole frame_role() const override { return FrameRole::Video; }
  void Prepare();
  bool ready() const { return prepared_; }
  void Play();
  void Pause() { playing_ = false; }
  void Stop();
  bool playing() const { return playing_; }
  double time() const { return time_; }
  int play_count() const { return play_count_; }
  void Finish();
  // Used by the engine: advance by dt seconds.
  void Advance(double dt);

 private:
  bool prepared_ = false;
  bool playing_ = false;
  double time_ = 0;
  int play_count_ = 0;
};

// ---------------------------------------------------------------- 2D physics

class Collider;

struct Contact {
  Collider* collider = nullptr;       // the other collider
  Node* node = nullptr;                 // the other collider's node
  Vec2 relative_velocity;                // other minus own velocity
};

// Base of 2D colliders. Pairs of colliders are tested when at least one of the two has a
// Body on its node or an ancestor. When either is a trigger the pair raises trigger
// events, otherwise collision events, on both sides: on the events below and on the
// controllers attached to the two nodes. Enter fires when a pair starts to overlap (also for
// nodes moved by setting their position), exit when it stops; a frame's exits come before
// its enters. A disabled, inactive or destroyed collider leaves its pairs without an exit.
// Physics runs after the frame callbacks and not while frame_time is 0. Bodies are not
// pushed apart.
class Collider : public Component {
 public:
  bool overlap_only = false;
  Vec2 offset;
  Event<Collider&> on_overlap_begin;
  Event<Collider&> on_overlap_end;
  Event<const Contact&> on_contact_begin;
  Event<const Contact&> on_contact_end;
  FrameRole frame_role() const override { return FrameRole::Collider; }
  // World-space bounds.
  virtual Bounds2D bounds() const = 0;
};

// Box collider. size (0,0) means the node's rectangle size. Bounds follow the node's world
// position and scale; rotation is ignored except that 90/270 degrees swap width and height.
class BoxCollider : public ComponentOf<BoxCollider, Collider> {
 public:
  Vec2 size{0, 0};
  Bounds2D bounds() const override;
};

enum class BodyKind { Dynamic, Kinematic, Static };

// Rigid body. Dynamic bodies fall with the engine's gravity times gravity_scale and move with
// their velocity; kinematic bodies move with their velocity only; static ones do not move.
class Body : public ComponentOf<Body> {
 public:
  BodyKind kind = BodyKind::Dynamic;
  Vec2 velocity;
  float gravity_scale = 1;
  float mass = 1;
  bool simulated = true;
  FrameRole frame_role() const override { return FrameRole::Body; }
  bool is_kinematic() const { return kind == BodyKind::Kinematic; }
  // Impulse: velocity += impulse / mass.
  void AddImpulse(Vec2 impulse);
  // Moves the node to this world position (x, y; z kept).
  void MoveTo(Vec2 p);
};

}  // namespace kv
