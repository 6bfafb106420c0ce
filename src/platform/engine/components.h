#pragma once
// Components of the engine layer: user-interface widgets, animation, audio, video and
// 2D physics. Add them with node.AddComponent<T>() and look them up with GetComponent<T>().
// Plain values are public fields; clamped or notifying values go through methods.
// "Press"/"Select"/"Type"-style methods stand for what a user does on the screen: they
// respect interactable/enabled/active; Invoke on an event does not.
#include <map>
#include <string>
#include <vector>

#include "platform/engine/event.h"
#include "platform/engine/node.h"

namespace kv {

// ---------------------------------------------------------------- user interface

// Text label.
class Text : public ComponentOf<Text> {
 public:
  std::string text;
  Color color = Color::Black();
  bool richText = true;  // tags such as <b>, <color=#ff0000> are markup, not text
  int fontSize = 14;
  // text with rich-text tags removed (when richText is on).
  std::string PlainText() const;
};

// Tappable button. onClick listeners run on Press() (a user tap) or onClick.Invoke().
class Button : public ComponentOf<Button> {
 public:
  bool interactable = true;
  Event<> onClick;
  // A user tap: runs onClick when interactable, enabled and active in the hierarchy.
  // Returns whether the click happened.
  bool Press();
};

// Image with colour, sprite (resource path such as "Texture/winner") and fill amount.
class Image : public ComponentOf<Image> {
 public:
  Color color = Color::White();
  std::string sprite;  // resource path; empty: plain colour
  bool raycastTarget = true;
  float fillAmount() const { return fill_amount_; }
  void SetFillAmount(float v);  // clamped to 0..1
 private:
  float fill_amount_ = 1;
};

// Image showing a texture (a picture address, a render texture name).
class RawImage : public ComponentOf<RawImage> {
 public:
  Color color = Color::White();
  std::string texture;
};

class Toggle : public ComponentOf<Toggle> {
 public:
  bool interactable = true;
  Event<bool> onValueChanged;
  bool isOn() const { return is_on_; }
  // Sets the value; listeners run when it changes.
  void SetIsOn(bool on);
  void SetIsOnWithoutNotify(bool on) { is_on_ = on; }
  // A user tap: flips the value when interactable, enabled and active. Returns whether it did.
  bool Press();

 private:
  bool is_on_ = false;
};

// Drop-down list. The selected index always lies within the options (0 when there are none).
class Dropdown : public ComponentOf<Dropdown> {
 public:
  bool interactable = true;
  Event<int> onValueChanged;
  const std::vector<std::string>& options() const { return options_; }
  void AddOptions(const std::vector<std::string>& more);
  // Empties the options; the value becomes 0 (without notifying).
  void ClearOptions();
  void SetOptions(std::vector<std::string> options);  // value re-clamped, no notification
  int value() const { return value_; }
  // Clamped to the options; listeners run when the clamped value changes.
  void SetValue(int v);
  void SetValueWithoutNotify(int v);
  // Text of the selected option, "" when there are none.
  std::string SelectedText() const;
  // A user choice: SetValue when interactable, enabled and active. Returns whether it did.
  bool Select(int index);

 private:
  int Clamp(int v) const;
  std::vector<std::string> options_;
  int value_ = 0;
};

// Text input. onValueChanged runs on every change of text; onSubmit (and onEndEdit)
// when the user finishes with the done/enter key.
class InputField : public ComponentOf<InputField> {
 public:
  bool interactable = true;
  int characterLimit = 0;  // 0: unlimited
  std::string placeholder;
  Event<const std::string&> onValueChanged;
  Event<const std::string&> onSubmit;
  Event<const std::string&> onEndEdit;
  const std::string& text() const { return text_; }
  // Sets the text (cut to characterLimit, in characters); listeners run when it changes.
  void SetText(const std::string& t);
  void SetTextWithoutNotify(const std::string& t);
  // A user typing t (replacing the text) when interactable, enabled and active.
  bool Type(const std::string& t);
  // The user pressed done: onSubmit then onEndEdit with the current text.
  void Submit();
  bool isFocused = false;
  void ActivateInputField() { isFocused = true; }
  void DeactivateInputField() { isFocused = false; }

 private:
  std::string text_;
};

// Scrollbar: value and size in 0..1.
class Scrollbar : public ComponentOf<Scrollbar> {
 public:
  Event<float> onValueChanged;
  float size = 0.2f;
  float value() const { return value_; }
  void SetValue(float v);  // clamped to 0..1; listeners run when it changes
 private:
  float value_ = 0;
};

// Scroll area. Normalised positions are 0..1 (vertical: 0 bottom, 1 top). content is the
// node that scrolls; the optional scrollbars follow the positions.
class ScrollRect : public ComponentOf<ScrollRect> {
 public:
  Node* content = nullptr;  // not copied by Instantiate: set it on the copy
  bool horizontal = false;
  bool vertical = true;
  Scrollbar* verticalScrollbar = nullptr;
  Scrollbar* horizontalScrollbar = nullptr;
  Event<Vec2> onValueChanged;
  Vec2 normalizedPosition() const { return pos_; }
  void SetNormalizedPosition(Vec2 p);  // each axis clamped to 0..1
  float verticalNormalizedPosition() const { return pos_.y; }
  void SetVerticalNormalizedPosition(float v);
  float horizontalNormalizedPosition() const { return pos_.x; }
  void SetHorizontalNormalizedPosition(float v);
  void RemapNodes(const std::function<Node*(Node*)>& map) override;

 private:
  Vec2 pos_{0, 1};
};

struct Padding {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// Layout containers: arrange the active children of their node. The engine rearranges
// every active layout at the end of each frame; Rebuild() does it at once.
class LayoutGroup : public Component {
 public:
  Padding padding;
  float spacing = 0;
  FrameRole frameRole() const override { return FrameRole::Layout; }
  // Grow the node's size to fit the arranged children (along the layout direction).
  bool fitContent = false;
  virtual void Rebuild() = 0;
};

// Children top to bottom, centred horizontally; each child takes its own height.
class VerticalLayoutGroup : public ComponentOf<VerticalLayoutGroup, LayoutGroup> {
 public:
  void Rebuild() override;
};

// Children left to right, centred vertically; each child takes its own width.
class HorizontalLayoutGroup : public ComponentOf<HorizontalLayoutGroup, LayoutGroup> {
 public:
  void Rebuild() override;
};

// Cells of cellSize, rows left to right then top to bottom; constraintCount columns
// (0: as many as fit in the node's width).
class GridLayoutGroup : public ComponentOf<GridLayoutGroup, LayoutGroup> {
 public:
  Vec2 cellSize{100, 100};
  Vec2 cellSpacing{0, 0};
  int constraintCount = 0;
  void Rebuild() override;
};

// ---------------------------------------------------------------- animation

// Piecewise linear curve of (time, value) keys; clamps outside the keys.
class AnimationCurve {
 public:
  struct Key {
    float time, value;
  };
  AnimationCurve() = default;
  explicit AnimationCurve(std::vector<Key> keys);
  static AnimationCurve Linear(float t0, float v0, float t1, float v1);
  static AnimationCurve EaseInOut(float t0, float v0, float t1, float v1);
  void AddKey(float time, float value);
  float Evaluate(float time) const;
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
  bool ease_ = false;
};

// Animator: state and parameters recorded; speed scales its (recorded) play time.
class Animator : public ComponentOf<Animator> {
 public:
  float speed = 1;
  void Play(const std::string& state) {
    state_ = state;
    ++play_count_;
  }
  const std::string& currentState() const { return state_; }
  int playCount() const { return play_count_; }
  void SetBool(const std::string& k, bool v) { bools_[k] = v; }
  bool GetBool(const std::string& k) const;
  void SetFloat(const std::string& k, float v) { floats_[k] = v; }
  float GetFloat(const std::string& k) const;
  void SetInteger(const std::string& k, int v) { ints_[k] = v; }
  int GetInteger(const std::string& k) const;
  void SetTrigger(const std::string& k) { triggers_[k] = true; }
  void ResetTrigger(const std::string& k) { triggers_.erase(k); }
  bool IsTriggerSet(const std::string& k) const { return triggers_.count(k) > 0; }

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
// scaled frame time (unscaled with ignoreTimeScale). loops: 1 once, n times, -1 forever;
// pingPong goes back and forth. onComplete runs when the last loop ends.
class Tween : public ComponentOf<Tween> {
 public:
  enum class Target { None, Scale, Position };
  Target target = Target::None;
  Vec3 from{1, 1, 1};
  Vec3 to{1, 1, 1};
  float duration = 1;
  int loops = 1;
  bool pingPong = false;
  bool ignoreTimeScale = false;
  Event<> onComplete;
  FrameRole frameRole() const override { return FrameRole::Tween; }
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
class AudioSource : public ComponentOf<AudioSource> {
 public:
  std::string clip;
  float volume = 1;
  bool loop = false;
  bool mute = false;
  void Play();
  void PlayOneShot(const std::string& one_shot_clip);
  void Stop() { playing_ = false; }
  bool isPlaying() const { return playing_; }
  // Play() and PlayOneShot() calls made while enabled.
  int playCount() const { return play_count_; }
  const std::string& lastPlayedClip() const { return last_clip_; }

 private:
  bool playing_ = false;
  int play_count_ = 0;
  std::string last_clip_;
};

// Video player rendering into a named target texture. With a known clipLength the engine
// advances playback (unscaled time) and raises loopPointReached at the end of the clip;
// FinishClip() does that at once. A looping clip starts over, otherwise playback stops.
class VideoPlayer : public ComponentOf<VideoPlayer> {
 public:
  std::string url;
  std::string targetTexture;
  bool isLooping = false;
  double clipLength = 0;  // seconds; 0: unknown, the clip never ends by itself
  Event<VideoPlayer&> loopPointReached;
  Event<VideoPlayer&> prepareCompleted;
  Event<VideoPlayer&, const std::string&> errorReceived;
  FrameRole frameRole() const override { return FrameRole::Video; }
  void Prepare();
  bool isPrepared() const { return prepared_; }
  void Play();
  void Pause() { playing_ = false; }
  void Stop();
  bool isPlaying() const { return playing_; }
  double time() const { return time_; }
  int playCount() const { return play_count_; }
  void FinishClip();
  // Used by the engine: advance by dt seconds.
  void Advance(double dt);

 private:
  bool prepared_ = false;
  bool playing_ = false;
  double time_ = 0;
  int play_count_ = 0;
};

// ---------------------------------------------------------------- 2D physics

class Collider2D;

struct Collision2D {
  Collider2D* collider = nullptr;       // the other collider
  Node* node = nullptr;                 // the other collider's node
  Vec2 relativeVelocity;                // other minus own velocity
};

// Base of 2D colliders. Pairs of colliders are tested when at least one of the two has a
// Rigidbody2D on its node or an ancestor. When either is a trigger the pair raises trigger
// events, otherwise collision events, on both sides: on the events below and on the
// controllers attached to the two nodes. Enter fires when a pair starts to overlap (also for
// nodes moved by setting their position), exit when it stops; a frame's exits come before
// its enters. A disabled, inactive or destroyed collider leaves its pairs without an exit.
// Physics runs after the frame callbacks and not while deltaTime is 0. Bodies are not
// pushed apart.
class Collider2D : public Component {
 public:
  bool isTrigger = false;
  Vec2 offset;
  Event<Collider2D&> onTriggerEnter2D;
  Event<Collider2D&> onTriggerExit2D;
  Event<const Collision2D&> onCollisionEnter2D;
  Event<const Collision2D&> onCollisionExit2D;
  FrameRole frameRole() const override { return FrameRole::Collider; }
  // World-space bounds.
  virtual Bounds2D bounds() const = 0;
};

// Box collider. size (0,0) means the node's rectangle size. Bounds follow the node's world
// position and scale; rotation is ignored except that 90/270 degrees swap width and height.
class BoxCollider2D : public ComponentOf<BoxCollider2D, Collider2D> {
 public:
  Vec2 size{0, 0};
  Bounds2D bounds() const override;
};

enum class RigidbodyType2D { Dynamic, Kinematic, Static };

// Rigid body. Dynamic bodies fall with the engine's gravity times gravityScale and move with
// their velocity; kinematic bodies move with their velocity only; static ones do not move.
class Rigidbody2D : public ComponentOf<Rigidbody2D> {
 public:
  RigidbodyType2D bodyType = RigidbodyType2D::Dynamic;
  Vec2 velocity;
  float gravityScale = 1;
  float mass = 1;
  bool simulated = true;
  FrameRole frameRole() const override { return FrameRole::Body; }
  bool isKinematic() const { return bodyType == RigidbodyType2D::Kinematic; }
  // Impulse: velocity += impulse / mass.
  void AddImpulse(Vec2 impulse);
  // Moves the node to this world position (x, y; z kept).
  void MovePosition(Vec2 p);
};

}  // namespace kv
