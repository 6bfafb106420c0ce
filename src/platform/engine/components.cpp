#include "platform/engine/components.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/engine.h"

namespace kv {

// Removes known rich text tags and keeps everything else, including unknown tags and a '<' that is
// never closed. "<color=red>Hi</color> <3" gives "Hi <3". Tag names are matched case-sensitively.
std::string Label::PlainText() const {
  if (!rich_text) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      size_t close = text.find('>', i);
      if (close != std::string::npos) {
        std::string tag = text.substr(i + 1, close - i - 1);
        std::string bare = tag;
        // Reduces "/color" and "color=red" alike to "color" before the lookup.
        if (!bare.empty() && bare[0] == '/') bare.erase(0, 1);
        auto eq = bare.find('=');
        if (eq != std::string::npos) bare = bare.substr(0, eq);
        static const char* const kTags[] = {"b", "i", "color", "size", "material", "quad"};
        bool known = false;
        for (auto* t : kTags) known = known || bare == t;
        if (known) {
          // Lands on the '>' so that the loop's increment moves past the tag.
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

bool Button::Press() {
  if (!interactable || !IsLive()) return false;
  on_click.Fire();
  return true;
}

// NaN passes through std::clamp unchanged, so it is turned into 0 first.
void ImageView::SetFill(float v) { fill_amount_ = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

void Toggle::SetOn(bool on) {
  if (on == is_on_) return;
  is_on_ = on;
  on_change.Fire(on);
}

bool Toggle::Press() {
  if (!interactable || !IsLive()) return false;
  SetOn(!is_on_);
  return true;
}

// With no options the index is 0, which is why SelectedText tests for an empty list before it
// indexes.
int Dropdown::Clamp(int v) const {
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

void Dropdown::SetOptions(std::vector<std::string> options) {
  options_ = std::move(options);
  // A shorter list can move the selection without firing on_change: index 4 becomes 1 when only
  // two options are left.
  value_ = Clamp(value_);
}

void Dropdown::SetValue(int v) {
  int c = Clamp(v);
  if (c == value_) return;
  value_ = c;
  on_change.Fire(value_);
}

void Dropdown::SetValueQuietly(int v) { value_ = Clamp(v); }

std::string Dropdown::SelectedText() const { return options_.empty() ? "" : options_[static_cast<size_t>(value_)]; }

// Returns true when the action was accepted, even if the clamped index was already selected and no
// event fired.
bool Dropdown::Select(int index) {
  if (!interactable || !IsLive()) return false;
  SetValue(index);
  return true;
}

namespace {
// Cuts s to at most n UTF-8 characters.
std::string CutUtf8(const std::string& s, int n) {
  // A limit of zero or less means no limit.
  if (n <= 0) return s;
  int count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Counts only bytes that start a character; continuation bytes have the form 10xxxxxx. Cutting
    // "aéb" to 2 stops at the 'b', byte 3, so the two-byte é stays whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}
}  // namespace

void TextInput::SetText(const std::string& t) {
  // Cuts before comparing, so with a limit of 3, setting "abcd" over "abc" fires nothing.
  std::string cut = CutUtf8(t, max_chars);
  if (cut == text_) return;
  text_ = std::move(cut);
  on_change.Fire(text_);
}

void TextInput::SetTextQuietly(const std::string& t) { text_ = CutUtf8(t, max_chars); }

// Replaces the whole text rather than appending to it.
bool TextInput::Type(const std::string& t) {
  if (!interactable || !IsLive()) return false;
  SetText(t);
  return true;
}

void TextInput::Submit() {
  // Both events get this copy, so an on_submit listener that clears the field does not change what
  // on_edit_end receives.
  std::string copy = text_;
  on_submit.Fire(copy);
  on_edit_end.Fire(copy);
}

namespace {
float Clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
}  // namespace

void ScrollBar::SetValue(float v) {
  float c = Clamp01(v);
  if (c == value_) return;
  value_ = c;
  on_change.Fire(value_);
}

void ScrollArea::SetScrollPosition(Vec2 p) {
  Vec2 c(Clamp01(p.x), Clamp01(p.y));
  if (c == pos_) return;
  // Stored before the bars are moved, so a bar listener that passes the same value back to this
  // area hits the equality check and the loop ends.
  pos_ = c;
  if (vertical_bar) vertical_bar->SetValue(pos_.y);
  if (horizontal_bar) horizontal_bar->SetValue(pos_.x);
  on_change.Fire(pos_);
}

void ScrollArea::SetScrollY(float v) { SetScrollPosition(Vec2(pos_.x, v)); }
void ScrollArea::SetScrollX(float v) { SetScrollPosition(Vec2(v, pos_.y)); }

// Redirects the references to other nodes through map. A bar is looked up again only when its node
// was mapped to a different one.
void ScrollArea::RemapNodes(const std::function<Node*(Node*)>& map) {
  if (content) content = map(content);
  auto remap_bar = [&](ScrollBar*& bar) {
    if (!bar) return;
    Node* n = map(&bar->node());
    if (n != &bar->node()) bar = n->Get<ScrollBar>();
  };
  remap_bar(vertical_bar);
  remap_bar(horizontal_bar);
}

namespace {
// Hidden and destroyed children take no room in a layout.
std::vector<Node*> ActiveChildren(Node& n) {
  std::vector<Node*> out;
  for (Node* c : n.Children())
    if (c->visible() && !c->IsDestroyed()) out.push_back(c);
  return out;
}
}  // namespace

// Stacks children downward from the top edge, in coordinates centred on the node. Heights 40 and
// 20 with spacing 10 and no padding total 70, so under fit_content the top is at 35 and the
// centres land at 15 and -25.
void ColumnLayout::Arrange() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  float total = padding.top + padding.bottom;
  for (size_t i = 0; i < kids.size(); ++i) total += kids[i]->size().y + (i ? spacing : 0.0f);
  // Resizing comes first because the starting edge below is taken from the node's size.
  if (fit_content) n.SetSize(Vec2(n.size().x, total));
  float y = n.size().y / 2 - padding.top;
  // Unequal side padding shifts the centre line by half the difference: left 10 and right 0 give
  // 5.
  float x = (padding.left - padding.right) / 2;
  for (Node* c : kids) {
    float h = c->size().y;
    Vec3 p = c->local_position();
    c->SetLocalPosition(Vec3(x, y - h / 2, p.z));
    y -= h + spacing;
  }
}

// The horizontal counterpart of ColumnLayout::Arrange, running from the left edge: widths 40 and
// 20 with spacing 10 give centres at -15 and 25 when fitted.
void RowLayout::Arrange() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  float total = padding.left + padding.right;
  for (size_t i = 0; i < kids.size(); ++i) total += kids[i]->size().x + (i ? spacing : 0.0f);
  if (fit_content) n.SetSize(Vec2(total, n.size().y));
  float x = -n.size().x / 2 + padding.left;
  float y = (padding.bottom - padding.top) / 2;
  for (Node* c : kids) {
    float w = c->size().x;
    Vec3 p = c->local_position();
    c->SetLocalPosition(Vec3(x + w / 2, y, p.z));
    x += w + spacing;
  }
}

void GridLayout::Arrange() {
  Node& n = node();
  auto kids = ActiveChildren(n);
  int cols = columns;
  if (cols <= 0) {
    // One extra gap is added because the last column needs none after it. Width 320 with cells of
    // 100 and gaps of 10 gives 330 / 110 = 3 columns.
    float avail = n.size().x - padding.left - padding.right + cell_gap.x;
    float step = cell_size.x + cell_gap.x;
    cols = step > 0 ? std::max(1, static_cast<int>(std::floor(avail / step))) : 1;
  }
  // Rounds up: 7 children in 3 columns need 3 rows.
  int rows = kids.empty() ? 0 : (static_cast<int>(kids.size()) + cols - 1) / cols;
  if (fit_content) {
    float h = padding.top + padding.bottom + rows * cell_size.y + std::max(0, rows - 1) * cell_gap.y;
    n.SetSize(Vec2(n.size().x, h));
  }
  float left = -n.size().x / 2 + padding.left;
  float top = n.size().y / 2 - padding.top;
  for (size_t i = 0; i < kids.size(); ++i) {
    // Fills row by row: in 3 columns, child 4 goes to row 1, column 1.
    int r = static_cast<int>(i) / cols, c = static_cast<int>(i) % cols;
    Vec3 p = kids[i]->local_position();
    kids[i]->SetSize(cell_size);
    kids[i]->SetLocalPosition(Vec3(left + c * (cell_size.x + cell_gap.x) + cell_size.x / 2,
                                   top - r * (cell_size.y + cell_gap.y) - cell_size.y / 2, p.z));
  }
}

// Evaluate relies on the keys being sorted by time, so AddKey sorts again as well.
Curve::Curve(std::vector<Key> keys) : keys_(std::move(keys)) {
  std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
}

Curve Curve::Linear(float t0, float v0, float t1, float v1) {
  return Curve({{t0, v0}, {t1, v1}});
}

Curve Curve::EaseInOut(float t0, float v0, float t1, float v1) {
  Curve c({{t0, v0}, {t1, v1}});
  c.ease_ = true;
  return c;
}

void Curve::AddKey(float time, float value) {
  keys_.push_back({time, value});
  std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
}

// Holds the first and last values outside the key range and interpolates between neighbours inside
// it. With keys (0, 0) and (2, 10), time 0.5 gives u = 0.25 and the value 2.5, or 1.5625 when
// eased. Easing applies to each segment separately.
float Curve::Evaluate(float time) const {
  if (keys_.empty()) return 0;
  if (time <= keys_.front().time) return keys_.front().value;
  if (time >= keys_.back().time) return keys_.back().value;
  for (size_t i = 1; i < keys_.size(); ++i) {
    if (time <= keys_[i].time) {
      const Key& a = keys_[i - 1];
      const Key& b = keys_[i];
      float span = b.time - a.time;
      float u = span > 0 ? (time - a.time) / span : 1.0f;
      if (ease_) u = u * u * (3 - 2 * u);
      return a.value + (b.value - a.value) * u;
    }
  }
  // A NaN time fails all the comparisons above and ends up here.
  return keys_.back().value;
}

// An unset key reads as false, and looking it up does not create it; Number and Count treat theirs
// the same way, with 0.
bool StateMachine::Flag(const std::string& k) const {
  auto it = bools_.find(k);
  return it != bools_.end() && it->second;
}
float StateMachine::Number(const std::string& k) const {
  auto it = floats_.find(k);
  return it == floats_.end() ? 0.0f : it->second;
}
int StateMachine::Count(const std::string& k) const {
  auto it = ints_.find(k);
  return it == ints_.end() ? 0 : it->second;
}

// Restarts from the beginning even when already running, and applies the start value at once
// rather than on the next Advance.
void Tween::Play() {
  running_ = true;
  elapsed_ = 0;
  Apply(0);
}

// Leaves the node where it is and does not fire on_done.
void Tween::Stop() { running_ = false; }

void Tween::Apply(float t) {
  Vec3 v = Vec3::Lerp(from, to, t);
  if (target == Target::Scale) node().SetLocalScale(v);
  if (target == Target::Position) node().SetLocalPosition(v);
}

// Derives the pose from total elapsed time. With duration 2, ping_pong and 2 loops, 2.5 seconds is
// cycle 1 at 0.25, played backwards as 0.75; at 4 seconds it ends.
void Tween::Advance(float dt) {
  if (!running_ || !IsLive()) return;
  elapsed_ += dt;
  // Keeps a zero or negative duration from dividing by zero.
  float d = duration > 0 ? duration : 0.0001f;
  float cycles = elapsed_ / d;
  // A negative loops value runs until stopped, and 0 counts as 1.
  if (loops >= 0 && cycles >= static_cast<float>(std::max(1, loops))) {
    int last = std::max(1, loops) - 1;
    // With ping_pong, an even number of loops finishes back at the from value.
    bool reversed = ping_pong && (last % 2 == 1);
    Apply(reversed ? 0.0f : 1.0f);
    // Cleared before the event, so an on_done listener can call Play again and have it stick.
    running_ = false;
    on_done.Fire();
    return;
  }
  int cycle = static_cast<int>(std::floor(cycles));
  float frac = cycles - static_cast<float>(cycle);
  Apply(ping_pong && (cycle % 2 == 1) ? 1.0f - frac : frac);
}

void SoundSource::Play() {
  if (!enabled) return;
  playing_ = true;
  ++play_count_;
  last_clip_ = clip;
}

// Counts and records the clip but leaves the playing state and the assigned clip alone.
void SoundSource::PlayOnce(const std::string& one_shot_clip) {
  if (!enabled) return;
  ++play_count_;
  last_clip_ = one_shot_clip;
}

void VideoView::Prepare() {
  // Once prepared, further calls fire nothing.
  if (prepared_) return;
  if (url.empty()) {
    on_error.Fire(*this, "no url");
    return;
  }
  prepared_ = true;
  on_ready.Fire(*this);
}

void VideoView::Play() {
  if (!enabled) return;
  if (!prepared_) Prepare();
  // Prepare reports a missing url through on_error and leaves the view unprepared, so playback
  // must not start.
  if (!prepared_) return;
  playing_ = true;
  ++play_count_;
}

void VideoView::Stop() {
  playing_ = false;
  time_ = 0;
}

// Settles the state before firing on_end. A looping video keeps playing from 0, and any time past
// the end is dropped.
void VideoView::Finish() {
  if (looping) {
    time_ = 0;
  } else {
    playing_ = false;
    time_ = length;
  }
  on_end.Fire(*this);
}

void VideoView::Advance(double dt) {
  if (!playing_ || !IsLive()) return;
  time_ += dt;
  // A length of zero or less means the video does not end by itself.
  if (length > 0 && time_ >= length) Finish();
}

// An axis-aligned box in world space. A size of zero on both axes falls back to the node's size.
// As in the screen capture, only quarter turns count: 40 by 20 turned by 90 degrees becomes 20 by
// 40.
Bounds2D BoxCollider::bounds() const {
  const Node& n = node();
  Vec2 s = (size.x == 0 && size.y == 0) ? n.size() : size;
  Vec3 ls = n.world_scale();
  float w = std::fabs(s.x * ls.x), h = std::fabs(s.y * ls.y);
  float rot = std::fmod(std::fabs(n.rotation_z()), 180.0f);
  if (std::fabs(rot - 90.0f) < 1.0f) std::swap(w, h);
  Vec3 c = n.LocalToWorld(Vec3(offset.x, offset.y, 0));
  return Bounds2D{Vec2(c.x, c.y), Vec2(w, h)};
}

void Body::AddImpulse(Vec2 impulse) {
  // A mass of zero or less counts as 1. Otherwise an impulse of 6 on mass 2 adds 3 to the
  // velocity.
  float m = mass > 0 ? mass : 1.0f;
  velocity = velocity + impulse * (1.0f / m);
}

// Sets the position directly, keeping z and leaving the velocity as it was.
void Body::MoveTo(Vec2 p) {
  Vec3 cur = node().position();
  node().SetPosition(Vec3(p.x, p.y, cur.z));
}

}  // namespace kv
