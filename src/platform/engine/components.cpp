/*
 * Implements the behaviour of interface, layout, animation, media and 2D physics components
 * attached to nodes. Value setters bring input into range, return early if nothing changed, store
 * the new value and then raise their event, so listeners see the updated state. Press, Select and
 * Type stand for user input: they refuse when the component is not interactable or not active, and
 * otherwise act. Layout groups recompute child positions when Rebuild is called, while Tween and
 * VideoPlayer move forward by the time passed to Advance.
 */
#include "platform/engine/components.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/engine.h"

namespace kv {

// Strips known tags with or without a slash or "=value": "<color=red>Hi</color>" gives "Hi". Names
// are case-sensitive and tags need not be paired. An unknown tag or a lone "<" stays as text.
std::string Text::PlainText() const {
  if (!richText) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      size_t close = text.find('>', i);
      if (close != std::string::npos) {
        std::string tag = text.substr(i + 1, close - i - 1);
        std::string bare = tag;
        if (!bare.empty() && bare[0] == '/') bare.erase(0, 1);
        auto eq = bare.find('=');
        if (eq != std::string::npos) bare = bare.substr(0, eq);
        static const char* const kTags[] = {"b", "i", "color", "size", "material", "quad"};
        bool known = false;
        for (auto* t : kTags) known = known || bare == t;
        if (known) {
          // The loop's own increment then steps past the ">".
          i = close;
          continue;
        }
      }
    }
    // After an unknown tag just the "<" is copied and scanning resumes behind it, so a known tag
    // inside is still found: "<x<b>" gives "<x".
    out += text[i];
  }
  return out;
}

bool Button::Press() {
  if (!interactable || !IsActiveAndEnabled()) return false;
  onClick.Invoke();
  return true;
}

// NaN needs its own test because std::clamp would pass it through.
void Image::SetFillAmount(float v) { fill_amount_ = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

void Toggle::SetIsOn(bool on) {
  // Also ends the recursion when a listener sets the same state again.
  if (on == is_on_) return;
  is_on_ = on;
  onValueChanged.Invoke(on);
}

bool Toggle::Press() {
  if (!interactable || !IsActiveAndEnabled()) return false;
  SetIsOn(!is_on_);
  return true;
}

int Dropdown::Clamp(int v) const {
  // Without options the upper bound would be -1, below the lower one, which std::clamp does not
  // allow.
  if (options_.empty()) return 0;
  return std::clamp(v, 0, static_cast<int>(options_.size()) - 1);
}

void Dropdown::AddOptions(const std::vector<std::string>& more) {
  options_.insert(options_.end(), more.begin(), more.end());
  value_ = Clamp(value_);
}

void Dropdown::ClearOptions() {
  options_.clear();
  value_ = 0;
}

// Keeps the selected index, not the selected text, and raises no event: going from five options
// with index 4 to two options selects index 1.
void Dropdown::SetOptions(std::vector<std::string> options) {
  options_ = std::move(options);
  value_ = Clamp(value_);
}

// The comparison uses the clamped index: with three options, SetValue(9) selects 2, and a second
// call raises nothing.
void Dropdown::SetValue(int v) {
  int c = Clamp(v);
  if (c == value_) return;
  value_ = c;
  onValueChanged.Invoke(value_);
}

void Dropdown::SetValueWithoutNotify(int v) { value_ = Clamp(v); }

// The index is used unchecked, so code that changes options_ or value_ must keep value_ clamped.
std::string Dropdown::SelectedText() const { return options_.empty() ? "" : options_[static_cast<size_t>(value_)]; }

// True means the input was accepted, even if the index was clamped or the selection stayed the
// same.
bool Dropdown::Select(int index) {
  if (!interactable || !IsActiveAndEnabled()) return false;
  SetValue(index);
  return true;
}

namespace {
// Cuts s to at most n UTF-8 characters.
std::string CutUtf8(const std::string& s, int n) {
  // Zero or a negative limit means no limit.
  if (n <= 0) return s;
  int count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so the cut falls before a
    // character starts. "aéb" cut to 2 keeps the three bytes of "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}
}  // namespace

void InputField::SetText(const std::string& t) {
  std::string cut = CutUtf8(t, characterLimit);
  // Compares after cutting: with a limit of 3 and "abc" in the field, setting "abcd" raises no
  // event.
  if (cut == text_) return;
  text_ = std::move(cut);
  onValueChanged.Invoke(text_);
}

void InputField::SetTextWithoutNotify(const std::string& t) { text_ = CutUtf8(t, characterLimit); }

// Replaces the whole text; it does not append to it.
bool InputField::Type(const std::string& t) {
  if (!interactable || !IsActiveAndEnabled()) return false;
  SetText(t);
  return true;
}

void InputField::Submit() {
  // A listener of onSubmit may clear or change the field; the copy makes onEndEdit receive the
  // text that was submitted.
  std::string copy = text_;
  onSubmit.Invoke(copy);
  onEndEdit.Invoke(copy);
}

namespace {
float Clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
}  // namespace

void Scrollbar::SetValue(float v) {
  float c = Clamp01(v);
  if (c == value_) return;
  value_ = c;
  onValueChanged.Invoke(value_);
}

void ScrollRect::SetNormalizedPosition(Vec2 p) {
  Vec2 c(Clamp01(p.x), Clamp01(p.y));
  if (c == pos_) return;
  // Stored before the scrollbars are moved, so a scrollbar listener that passes the same position
  // back stops at the comparison above. The scrollbars are up to date by the time onValueChanged
  // runs.
  pos_ = c;
  if (verticalScrollbar) verticalScrollbar->SetValue(pos_.y);
  if (horizontalScrollbar) horizontalScrollbar->SetValue(pos_.x);
  onValueChanged.Invoke(pos_);
}

void ScrollRect::SetVerticalNormalizedPosition(float v) { SetNormalizedPosition(Vec2(pos_.x, v)); }
void ScrollRect::SetHorizontalNormalizedPosition(float v) { SetNormalizedPosition(Vec2(v, pos_.y)); }

// Redirects the stored pointers through map. For a scrollbar, map must return a node, not null;
// getting the same node back keeps the pointer, and another node has its own Scrollbar looked up.
void ScrollRect::RemapNodes(const std::function<Node*(Node*)>& map) {
  if (content) content = map(content);
  auto remap_bar = [&](Scrollbar*& bar) {
    if (!bar) return;
    Node* n = map(&bar->node());
    if (n != &bar->node()) bar = n->GetComponent<Scrollbar>();
  };
  remap_bar(verticalScrollbar);
  remap_bar(horizontalScrollbar);
}

namespace {
// Inactive and destroyed children take no room in a layout, and the groups leave their positions
// alone.
std::vector<Node*> ActiveChildren(Node& n) {
  std::vector<Node*> out;
  for (Node* c : n.Children())
    if (c->activeSelf() && !c->IsDestroyed()) out.push_back(c);
  return out;
}
}  // namespace

// Stacks children downwards, measured from the node's centre. Heights 20 and 30 with spacing 5 and
// padding 10 above and below total 75: y starts at 27.5, so the centres land at 17.5 and -12.5.
// Child sizes are read here, so a nested group that fits its content must be rebuilt before this
// one.
void VerticalLayoutGroup::Rebuild() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  float total = padding.top + padding.bottom;
  for (size_t i = 0; i < kids.size(); ++i) total += kids[i]->size().y + (i ? spacing : 0.0f);
  // Must precede the computation of y, which starts from the node's new height.
  if (fitContent) n.SetSize(Vec2(n.size().x, total));
  float y = n.size().y / 2 - padding.top;
  float x = (padding.left - padding.right) / 2;
  for (Node* c : kids) {
    float h = c->size().y;
    Vec3 p = c->localPosition();
    c->SetLocalPosition(Vec3(x, y - h / 2, p.z));
    y -= h + spacing;
  }
}

// Runs from the left edge: widths 40 and 60 with spacing 10 and no padding total 110, which puts
// the centres at -35 and 25.
void HorizontalLayoutGroup::Rebuild() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  float total = padding.left + padding.right;
  for (size_t i = 0; i < kids.size(); ++i) total += kids[i]->size().x + (i ? spacing : 0.0f);
  if (fitContent) n.SetSize(Vec2(total, n.size().y));
  float x = -n.size().x / 2 + padding.left;
  float y = (padding.bottom - padding.top) / 2;
  for (Node* c : kids) {
    float w = c->size().x;
    Vec3 p = c->localPosition();
    c->SetLocalPosition(Vec3(x + w / 2, y, p.z));
    x += w + spacing;
  }
}

void GridLayoutGroup::Rebuild() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  int cols = constraintCount;
  if (cols <= 0) {
    // One extra spacing is added because the last column has none after it: width 320 with cells
    // of 100 and spacing 10 gives 330 / 110 = 3 columns.
    float avail = n.size().x - padding.left - padding.right + cellSpacing.x;
    float step = cellSize.x + cellSpacing.x;
    // At least one column is kept, since the row count and the cell indices divide by cols.
    cols = step > 0 ? std::max(1, static_cast<int>(std::floor(avail / step))) : 1;
  }
  // Rounds up: 7 children in 3 columns give (7 + 2) / 3 = 3 rows.
  int rows = kids.empty() ? 0 : (static_cast<int>(kids.size()) + cols - 1) / cols;
  // Fits the height alone; the width stays because the column count may have been derived from it.
  if (fitContent) {
    float h = padding.top + padding.bottom + rows * cellSize.y + std::max(0, rows - 1) * cellSpacing.y;
    n.SetSize(Vec2(n.size().x, h));
  }
  float left = -n.size().x / 2 + padding.left;
  float top = n.size().y / 2 - padding.top;
  for (size_t i = 0; i < kids.size(); ++i) {
    int r = static_cast<int>(i) / cols, c = static_cast<int>(i) % cols;
    Vec3 p = kids[i]->localPosition();
    // Unlike the row and column groups, the grid imposes its own size on the children.
    kids[i]->SetSize(cellSize);
    kids[i]->SetLocalPosition(Vec3(left + c * (cellSize.x + cellSpacing.x) + cellSize.x / 2,
                                   top - r * (cellSize.y + cellSpacing.y) - cellSize.y / 2, p.z));
  }
}

AnimationCurve::AnimationCurve(std::vector<Key> keys) : keys_(std::move(keys)) {
  std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
}

AnimationCurve AnimationCurve::Linear(float t0, float v0, float t1, float v1) {
  return AnimationCurve({{t0, v0}, {t1, v1}});
}

// The easing flag belongs to the whole curve, so it also shapes segments added later with AddKey.
AnimationCurve AnimationCurve::EaseInOut(float t0, float v0, float t1, float v1) {
  AnimationCurve c({{t0, v0}, {t1, v1}});
  c.ease_ = true;
  return c;
}

void AnimationCurve::AddKey(float time, float value) {
  keys_.push_back({time, value});
  // Evaluate searches neighbouring keys and needs them in time order. A key at an existing time is
  // added beside the old one, not in its place.
  std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
}

// Holds the first and last values outside the key range and interpolates between neighbours inside
// it.
float AnimationCurve::Evaluate(float time) const {
  if (keys_.empty()) return 0;
  if (time <= keys_.front().time) return keys_.front().value;
  if (time >= keys_.back().time) return keys_.back().value;
  for (size_t i = 1; i < keys_.size(); ++i) {
    if (time <= keys_[i].time) {
      const Key& a = keys_[i - 1];
      const Key& b = keys_[i];
      float span = b.time - a.time;
      float u = span > 0 ? (time - a.time) / span : 1.0f;
      // Smooths both ends of the segment: u = 0.25 becomes 0.0625 * 2.5 = 0.15625, while 0, 0.5
      // and 1 stay put.
      if (ease_) u = u * u * (3 - 2 * u);
      return a.value + (b.value - a.value) * u;
    }
  }
  // Reached when time is NaN, which fails the comparisons above.
  return keys_.back().value;
}

// Like the two getters below, reads an unset name as the default value without adding it to the
// map.
bool Animator::GetBool(const std::string& k) const {
  auto it = bools_.find(k);
  return it != bools_.end() && it->second;
}
float Animator::GetFloat(const std::string& k) const {
  auto it = floats_.find(k);
  return it == floats_.end() ? 0.0f : it->second;
}
int Animator::GetInteger(const std::string& k) const {
  auto it = ints_.find(k);
  return it == ints_.end() ? 0 : it->second;
}

// Restarts from the beginning even while running, and applies the start value at once rather than
// at the next Advance.
void Tween::Play() {
  running_ = true;
  elapsed_ = 0;
  Apply(0);
}

// Leaves the node where it is and does not raise onComplete.
void Tween::Stop() { running_ = false; }

void Tween::Apply(float t) {
  Vec3 v = Vec3::Lerp(from, to, t);
  if (target == Target::Scale) node().SetLocalScale(v);
  if (target == Target::Position) node().SetLocalPosition(v);
}

void Tween::Advance(float dt) {
  // Time does not accumulate while the component is inactive, so the tween resumes where it
  // paused.
  if (!running_ || !IsActiveAndEnabled()) return;
  elapsed_ += dt;
  float d = duration > 0 ? duration : 0.0001f;
  float cycles = elapsed_ / d;
  // A negative loops value repeats without end, and 0 counts as one pass.
  if (loops >= 0 && cycles >= static_cast<float>(std::max(1, loops))) {
    int last = std::max(1, loops) - 1;
    // The final pass decides where the node rests: with pingPong, two loops end back at from and
    // three end at to.
    bool reversed = pingPong && (last % 2 == 1);
    Apply(reversed ? 0.0f : 1.0f);
    // Cleared before the event, so a listener can call Play() to start again without being stopped
    // here.
    running_ = false;
    onComplete.Invoke();
    return;
  }
  int cycle = static_cast<int>(std::floor(cycles));
  float frac = cycles - static_cast<float>(cycle);
  // Odd passes run backwards under pingPong: with duration 1, elapsed 1.25 gives 0.75.
  Apply(pingPong && (cycle % 2 == 1) ? 1.0f - frac : frac);
}

void AudioSource::Play() {
  if (!enabled) return;
  playing_ = true;
  ++play_count_;
  last_clip_ = clip;
}

// Counts as a play and records the clip, but leaves playing_ and the assigned clip as they are.
void AudioSource::PlayOneShot(const std::string& one_shot_clip) {
  if (!enabled) return;
  ++play_count_;
  last_clip_ = one_shot_clip;
}

void VideoPlayer::Prepare() {
  if (prepared_) return;
  if (url.empty()) {
    errorReceived.Invoke(*this, "no url");
    return;
  }
  // Set before the event so that a listener calling Play() does not prepare again.
  prepared_ = true;
  prepareCompleted.Invoke(*this);
}

void VideoPlayer::Play() {
  if (!enabled) return;
  if (!prepared_) Prepare();
  // Prepare() reports an empty url through its event, so the flag shows whether it succeeded.
  if (!prepared_) return;
  playing_ = true;
  ++play_count_;
}

void VideoPlayer::Stop() {
  playing_ = false;
  time_ = 0;
}

// Updates the state before the event. A looping clip restarts at exactly 0, dropping any
// overshoot: 10.2 in a clip of length 10 becomes 0, not 0.2.
void VideoPlayer::FinishClip() {
  if (isLooping) {
    time_ = 0;
  } else {
    playing_ = false;
    time_ = clipLength;
  }
  loopPointReached.Invoke(*this);
}

void VideoPlayer::Advance(double dt) {
  if (!playing_ || !IsActiveAndEnabled()) return;
  time_ += dt;
  // With a clipLength of 0 or less, time keeps running and the clip does not finish here.
  if (clipLength > 0 && time_ >= clipLength) FinishClip();
}

Bounds2D BoxCollider2D::bounds() const {
  const Node& n = node();
  // The node's size stands in only when both dimensions are zero.
  Vec2 s = (size.x == 0 && size.y == 0) ? n.size() : size;
  Vec3 ls = n.lossyScale();
  float w = std::fabs(s.x * ls.x), h = std::fabs(s.y * ls.y);
  float rot = std::fmod(std::fabs(n.rotationZ()), 180.0f);
  // Near a quarter turn a 40 by 10 box becomes 10 by 40; at other angles the unrotated extents are
  // used.
  if (std::fabs(rot - 90.0f) < 1.0f) std::swap(w, h);
  // The offset goes through the node's transform, so it is not simply added to the world position.
  Vec3 c = n.TransformPoint(Vec3(offset.x, offset.y, 0));
  return Bounds2D{Vec2(c.x, c.y), Vec2(w, h)};
}

void Rigidbody2D::AddImpulse(Vec2 impulse) {
  // A mass of zero or less counts as 1, which avoids the division by zero; with mass 2 an impulse
  // of 10 adds 5 to the velocity.
  float m = mass > 0 ? mass : 1.0f;
  velocity = velocity + impulse * (1.0f / m);
}

// Sets the world position at once, keeping z and leaving velocity unchanged.
void Rigidbody2D::MovePosition(Vec2 p) {
  Vec3 cur = node().position();
  node().SetPosition(Vec3(p.x, p.y, cur.z));
}

}  // namespace kv
