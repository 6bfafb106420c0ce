/*
 * Runs the memes and the chat that players exchange during a match. On creation it builds the
 * panels, listens to the other seats' meme nodes and the room's chat, and reads the meme catalogue
 * into app-wide state, where a later match finds it again. The catalogue becomes category buttons
 * and a grid of tiles. A tapped tile, another seat's signal and a chat message all end in
 * ShowMeme, which fills that seat's display and sets a timer for HideMeme. Typed text is only
 * written to the database; it reaches the history and the bubble when the chat listener reports it
 * back. OnFrame moves the panel, picks up the keyboard's text and keeps the cells running.
 */
#include "match/flow/match_memes_script.h"

#include <sstream>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/schema.h"
#include "platform/services/image_loader.h"

namespace kv::match::flow {

namespace {
using Json = nlohmann::json;
namespace sch = kv::schema;

// A missing key and an empty value both give "", so callers that must tell them apart ask Has
// first.
std::string Get(const MemeRecord& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "" : it->second;
}
bool Has(const MemeRecord& r, const std::string& key) { return r.count(key) > 0; }

// Parts are not trimmed and empty ones in the middle are kept: "3,,7" gives "3", "" and "7". An
// empty string gives no parts, and a trailing separator adds none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Matches the upper-case names exactly; anything else, including a message without a colour, keeps
// the fallback.
Color SeatColour(const std::string& c, Color fallback) {
  if (c == "RED") return {211 / 255.f, 0, 0, 1};
  if (c == "YELLOW") return {253 / 255.f, 176 / 255.f, 34 / 255.f, 1};
  if (c == "GREEN") return {81 / 255.f, 160 / 255.f, 62 / 255.f, 1};
  if (c == "BLUE") return {80 / 255.f, 170 / 255.f, 252 / 255.f, 1};
  return fallback;
}
// Small node builders of this file (plain nodes, laid out by the scene).
Node& SocialPanel(Node& parent, const std::string& name) {
  // The ImageView added here is what lets later code use Get<ImageView>() on these nodes without a
  // null check.
  Node& n = parent.AddChild(name);
  n.Add<ImageView>();
  return n;
}
Label& SocialLabel(Node& parent, const std::string& name, const std::string& text = "") {
  Label& l = parent.AddChild(name).Add<Label>();
  l.text = text;
  return l;
}
// The caption child must keep the name "Text", since the category painting looks it up by that
// name.
Button& SocialButton(Node& parent, const std::string& name, const std::string& caption) {
  Node& n = SocialPanel(parent, name);
  Button& b = n.Add<Button>();
  SocialLabel(n, "Text", caption);
  return b;
}
// Alpha is 0 here and set at each use: 119/255, about 0.47, behind the selected category and 0
// behind the rest.
const Color kCategoryGrey{194 / 255.f, 194 / 255.f, 194 / 255.f, 0};
}  // namespace

// Accepts a list or an object of records; an object's own keys are dropped. Any other value, such
// as null, gives an empty result.
std::vector<MemeRecord> MemeRecordsFromJson(const Json& j) {
  std::vector<MemeRecord> out;
  auto one = [&out](const Json& r) {
    if (!r.is_object()) return;
    MemeRecord rec;
    for (auto it = r.begin(); it != r.end(); ++it) {
      // Numbers are kept as their text, so an id of 7 becomes "7" and compares equal to a string
      // id. Booleans, nulls and nested values are left out.
      if (it.value().is_string()) rec[it.key()] = it.value().get<std::string>();
      else if (it.value().is_number()) rec[it.key()] = it.value().dump();
    }
    // A record without an id could not be looked up later, so it is dropped.
    if (!Get(rec, "id").empty()) out.push_back(std::move(rec));
  };
  if (j.is_array())
    for (const auto& r : j) one(r);
  else if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) one(it.value());
  return out;
}

// Returns the first match, or null for an unknown id. The pointer leads into memesArr and is good
// only while that vector is unchanged.
const MemeRecord* MemeCatalogue::Find(const std::string& id) const {
  for (const auto& m : memesArr)
    if (Get(m, "id") == id) return &m;
  return nullptr;
}

MatchMemesScript::MatchMemesScript(MatchFlowScript& game) : game_(game) {}

void MatchMemesScript::OnCreated() {
  // Has to come first: the listeners show into the displays made here, and a catalogue already
  // loaded is laid out in these grids straight away.
  BuildPanel();
  // The match node is the parent of actionRef. Without one the reference stays invalid, and Listen
  // and sendMessage then do nothing.
  game_play_ = game_.actionRef.Valid() ? game_.actionRef.Parent() : db::DatabaseReference();
  Listen();
  auto& cat = app().State<MemeCatalogue>();
  if (cat.loaded) return GenerateCategoryList();
  auto* db = app().Find<db::Database>();
  if (!db) return;
  // The answer may arrive after the screen has ended, so the work goes through the life token,
  // with copies of the error and the snapshot.
  db->Ref(std::string(sch::kMemeStore)).GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    life.Post([this, e, s] {
      auto& c = app().State<MemeCatalogue>();
      // loaded is tested again because the shared catalogue may have been filled while this read
      // was under way; in that case it is kept and just displayed.
      if (!e && !c.loaded && s.Value().is_object()) {
        c.memesArr = MemeRecordsFromJson(s.Value().value(std::string(sch::meme_store::kMemes), Json()));
        c.categoryArr = MemeRecordsFromJson(s.Value().value(std::string(sch::meme_store::kCategories), Json()));
        // An empty meme list leaves the catalogue unloaded, so the next match reads it again.
        c.loaded = !c.memesArr.empty();
      }
      if (c.loaded) GenerateCategoryList();
    });
  });
}

void MatchMemesScript::BuildPanel() {
  Node& root = node();
  // The panel rests below the screen and slides up; the buttons sit in the top row.
  Node* screen = game_.scene().root ? game_.scene().root : &root;
  memePanel_ = game_.scene().memePanel ? game_.scene().memePanel : &screen->AddChild("memePanel");
  categoryGrid_ = &memePanel_->AddChild("categoryGrid");
  grid_ = &memePanel_->AddChild("memeGrid");
  // With x at 340, 480 and 620 and a width of 120, neighbouring buttons are 20 pixels apart.
  auto place = [](Button& b, float x) {
    b.node().SetLocalPosition({x, 1840, 0});
    b.node().SetSize({120, 60});
  };
  memePanelMovementButton = &SocialButton(*screen, "memePanelMovementButton", "MEMES");
  place(*memePanelMovementButton, 620);
  memePanelMovementButton->on_click.AddListener([this] { MoveMemePanel(); });
  chatButton = &SocialButton(*screen, "chatButton", "CHAT");
  place(*chatButton, 340);
  chatButton->on_click.AddListener([this] { chat(); });
  Node* chatPanel = game_.views().chatPanel ? game_.views().chatPanel : &screen->AddChild("chatPanel");
  // Hangs under the chat panel so that the cells travel with its slide.
  chatGrid_ = &chatPanel->AddChild("chatGrid");
  chatHistoryButton = &SocialButton(*screen, "chatHistoryButton", "HISTORY");
  place(*chatHistoryButton, 480);
  chatHistoryButton->on_click.AddListener([this] { toggleChatHistory(); });
  for (Colour c : ludo::kSeatColours) {
    Node* cell = game_.memeCell(c);
    // A seat without a cell gets no display, which is why ShowMeme, HideMeme and OnFrame test for
    // null.
    if (!cell) continue;
    displays[c] = std::make_unique<MemeCell>(app(), *cell, "memeDisplay", false);
    displays[c]->node->SetVisible(false);
  }
}

void MatchMemesScript::Listen() {
  if (!game_play_.Valid()) return;
  Colour own = game_.localColour();
  for (Colour c : ludo::kSeatColours) {
    // The own seat is skipped because a tap on a tile already shows the meme through OnMemeTap;
    // listening here too would show it a second time.
    if (c == own) continue;
    auto ref = game_play_.Child(ludo::SeatCode(c)).Child(sch::play::kMemes);
    auto h = ref.OnValue([l = life(), this, c](const db::Error& e, const db::DataSnapshot& s) {
      if (l.alive()) HandleMeme(c, e, s);
    });
    // The reference is stored beside the handle because OnEnded needs both to detach the listener.
    listeners_.push_back({ref, h});
  }
  auto chatRef = game_play_.Child(sch::play::kChat);
  auto h = chatRef.OnChildAdded([l = life(), this](const db::Error& e, const db::DataSnapshot& s, const std::string&) {
    if (l.alive()) HandleChatMessage(e, s);
  });
  listeners_.push_back({chatRef, h});
}

void MatchMemesScript::OnEnded() {
  for (auto& l : listeners_) l.ref.RemoveListener(l.handle);
  listeners_.clear();
}

void MatchMemesScript::GenerateCategoryList() {
  for (Button* b : categoryItems) engine().Destroy(b->node());
  categoryItems.clear();
  const auto& cats = app().State<MemeCatalogue>().categoryArr;
  for (size_t i = 0; i < cats.size(); ++i) {
    Button& b = SocialButton(*categoryGrid_, std::to_string(i), Get(cats[i], "name"));
    // The node's name is the category's index and is read back on a click, so it must stay a plain
    // number; std::stoi throws on anything else.
    b.on_click.AddListener([this, &b] { categorySelected(std::stoi(b.node().name())); });
    Color bg = kCategoryGrey;
    bg.a = i == 0 ? 119 / 255.f : 0;
    b.node().Get<ImageView>()->color = bg;
    b.node().Find("Text")->Get<Label>()->color = i == 0 ? selectedCategoryColor : unSelectedCategoryColor;
    categoryItems.push_back(&b);
  }
  GenerateItems();
}

void MatchMemesScript::categorySelected(int n) {
  const auto& cats = app().State<MemeCatalogue>().categoryArr;
  // A tap on the category already chosen changes nothing, and an index outside the catalogue is
  // ignored.
  if (n == selectedCategoryIndex || n < 0 || static_cast<size_t>(n) >= cats.size()) return;
  auto paint = [this](int i, bool on) {
    if (i < 0 || static_cast<size_t>(i) >= categoryItems.size()) return;
    Color bg = kCategoryGrey;
    bg.a = on ? 119 / 255.f : 0;
    categoryItems[static_cast<size_t>(i)]->node().Get<ImageView>()->color = bg;
    categoryItems[static_cast<size_t>(i)]->node().Find("Text")->Get<Label>()->color =
        on ? selectedCategoryColor : unSelectedCategoryColor;
  };
  // The old button is unpainted before selectedCategoryIndex moves on; after that its index would
  // be lost.
  paint(selectedCategoryIndex, false);
  selectedCatId = Get(cats[static_cast<size_t>(n)], "id");
  selectedCategoryIndex = n;
  paint(n, true);
  RefreshMemes();
}

// Serves both the grid's tiles and the seat displays. Cells are reused for different memes, so
// what the previous one left, such as hasVideo, is reset first.
void MatchMemesScript::Configure(MemeCell& tile, const MemeRecord& meme, bool listTile) {
  tile.memeId = Get(meme, "id");
  tile.hasVideo = false;
  tile.SetCaption(Get(meme, "str"), Has(meme, "str"));
  if (!Has(meme, "url")) return;
  std::string url = Get(meme, "url");
  Node* n = tile.node;  // the loader's answer is dropped once no tile or display has this node
  // The node is compared by address and not dereferenced, because it may have been destroyed by
  // the time the picture arrives.
  tile.LoadPicture(url, [n, this] {
    for (auto& t : items)
      if (t->node == n) return true;
    for (Colour c : ludo::kSeatColours)
      if (displays[c] && displays[c]->node == n) return true;
    return false;
  });
  std::string video = Get(meme, "g_u");
  if (video.empty()) {
    if (!listTile) tile.gifImage->enabled = false;
    if (listTile && tile.gifButton) tile.gifButton->node().SetVisible(false);
    tile.gifImage->enabled = false;
    return;
  }
  tile.createVid(video);
  if (listTile) tile.gifImage->enabled = false;
}

// Makes one tile per meme in the catalogue, whatever its category. RefreshMemes later reuses these
// tiles, so their number must cover the largest possible selection.
void MatchMemesScript::GenerateItems() {
  for (auto& t : items) engine().Destroy(*t->node);
  items.clear();
  const auto& memes = app().State<MemeCatalogue>().memesArr;
  Colour own = game_.localColour();
  for (size_t i = 0; i < memes.size(); ++i) {
    auto tile = std::make_unique<MemeCell>(app(), *grid_, "memeItem" + std::to_string(i), true);
    tile->cellId = static_cast<int>(i);
    tile->reference = game_.actionRef;
    tile->isListItem = true;
    Configure(*tile, memes[i], true);
    tile->OnMemeTap = [this, own](const std::string& id, const std::string& msg) { ShowMeme(own, id, msg); };
    items.push_back(std::move(tile));
  }
  scrollbar = 0;
  memesRendered = true;
}

void MatchMemesScript::RefreshMemes() {
  const auto& memes = app().State<MemeCatalogue>().memesArr;
  std::vector<const MemeRecord*> matching;
  // A meme's "c" is a comma-separated list of category ids. The break adds a meme once even if an
  // id is repeated: "2,5,5" matches category 5 a single time.
  for (const auto& m : memes)
    for (const auto& id : Split(Get(m, "c"), ','))
      if (id == selectedCatId) {
        matching.push_back(&m);
        break;
      }
  for (size_t i = 0; i < items.size(); ++i) {
    MemeCell& tile = *items[i];
    // With 10 tiles and 4 matches, tiles 0 to 3 take the matches in catalogue order and tiles 4 to
    // 9 are hidden.
    if (i >= matching.size()) {
      tile.node->SetVisible(false);
      continue;
    }
    tile.node->SetVisible(true);
    Configure(tile, *matching[i], true);
    // Configure hides the button for a meme without a video but does not itself show it again, so
    // a reused tile needs this.
    if (tile.gifButton) tile.gifButton->node().SetVisible(!Get(*matching[i], "g_u").empty());
  }
  memesRendered = true;
}

// Flips between 0 (resting) and 1 (raised) and only prepares the slide; OnFrame moves the panel.
// Taps during a slide are ignored, because the target is worked out from the current height and
// would be wrong halfway.
void MatchMemesScript::MoveMemePanel() {
  if (animatingMemePanelPosition) return;
  Node* panel = memePanel_;
  if (!panel) return;
  animatingMemePanelPosition = true;
  if (auto* body = panel->Get<Body>()) body->simulated = true;  // the dice marks see the slide
  memePanelPosition = 1 - memePanelPosition;
  slide_dir_ = memePanelPosition == 1 ? 1 : -1;
  slide_target_ = panel->local_position().y + kPanelTravel * static_cast<float>(slide_dir_);
  memePanelMovementButton->node().SetLocalRotationZ(memePanelPosition == 1 ? 180.f : 0.f);
  slide_elapsed_ = 0;
}

void MatchMemesScript::HandleMeme(Colour c, const db::Error& e, const db::DataSnapshot& s) {
  if (e || !s.Value().is_object()) return;
  auto id = s.Value().find(std::string(sch::meme_signal::kId));
  if (id == s.Value().end() || !id->is_string()) return;
  // Ids not in the catalogue are dropped, and so is any signal that arrives before the catalogue
  // has loaded.
  if (!app().State<MemeCatalogue>().Find(id->get<std::string>())) return;
  ShowMeme(c, id->get<std::string>(), "");
}

// A meme id takes precedence over chat text; with neither, nothing is shown.
void MatchMemesScript::ShowMeme(Colour c, const std::string& memeId, const std::string& chatMessage) {
  if (memeId.empty() && chatMessage.empty()) return;
  MemeCell* d = displays[c].get();
  if (!d) return;
  if (c != game_.localColour())
    for (int k = 1; k <= ludo::kTokensPerColour; ++k) {
      TokenId t = ludo::MakeToken(c, k);
      Node* token = game_.tokenNode(t);
      Node* model = token ? token->Find("Model") : nullptr;
      // For other seats, tokens exactly on their home position are shrunk to nothing while the
      // display is up; those elsewhere keep their size. HideMeme restores them.
      if (model && token->position() == game_.homePosition(t)) model->SetLocalScale({0, 0, 0});
    }
  d->node->SetVisible(true);
  d->node->SetLocalScale({1, 1, 1});
  After(0.5, [d] { d->popRunning = true; });
  if (!memeId.empty()) {
    d->chatBGImage->node().SetVisible(false);
    if (const MemeRecord* m = app().State<MemeCatalogue>().Find(memeId)) {
      Configure(*d, *m, false);
      // Queued behind the timer above with the same delay, to turn the pop off for a video. A
      // shorter delay would be undone when the first timer fires.
      if (!Get(*m, "g_u").empty()) After(0.5, [d] { d->popRunning = false; });
    }
  } else {
    d->chatBGImage->node().SetVisible(true);
    d->chatLabel->text = chatMessage;
  }
  std::string timer = "hideMeme" + std::string(ludo::SeatCode(c));
  // The timer is named per seat. Without cancelling a pending one, a meme shown shortly after
  // another would be hidden when the first one's time runs out.
  Cancel(timer);
  After(timer, kShowSeconds, [this, c] { HideMeme(c); });
}

void MatchMemesScript::HideMeme(Colour c) {
  MemeCell* d = displays[c].get();
  if (!d) return;
  d->popRunning = false;
  if (d->videoPlayer) d->videoPlayer->Stop();
  d->node->SetVisible(false);
  for (int k = 1; k <= ludo::kTokensPerColour; ++k) {
    Node* token = game_.tokenNode(ludo::MakeToken(c, k));
    // Applies to all the seat's tokens, since one may have left home while the meme was up.
    // Unshrunk ones get 20 as well, so the value has to be the models' normal scale.
    if (Node* model = token ? token->Find("Model") : nullptr) model->SetLocalScale({20, 20, 20});
  }
}

void MatchMemesScript::chat() { keyboard = engine().ShowKeyboard("", KeyboardLayout::Text); }

void MatchMemesScript::sendMessage(const std::string& text) {
  if (!game_play_.Valid()) return;
  // Push gives each message a new child, so messages sent at the same moment do not overwrite one
  // another.
  game_play_.Child(sch::play::kChat)
      .Push()
      .SetValue({{std::string(sch::match_chat::kText), text},
                 {std::string(sch::match_chat::kColour), std::string(ludo::ColourText(game_.localColour()))}});
}

void MatchMemesScript::HandleChatMessage(const db::Error& e, const db::DataSnapshot& s) {
  // Two characters or fewer is an empty value such as {}; a null is caught by the object test.
  if (e || s.GetRawJsonValue().size() <= 2 || !s.Value().is_object()) return;
  MemeRecord rec;
  for (auto it = s.Value().begin(); it != s.Value().end(); ++it)
    if (it.value().is_string()) rec[it.key()] = it.value().get<std::string>();
  std::string message;
  if (Has(rec, "m")) {
    message = rec["m"];
    chatList.push_back(rec);
    GenerateChatBox();
  }
  // A message with an unknown colour stays in the history but gets no bubble. One without "m" is
  // not listed, and ShowMeme returns at once on its empty text.
  if (auto colour = ludo::ParseColour(Get(rec, "c"))) ShowMeme(*colour, "", message);
}

// Rebuilds the whole history for each new message, destroying the nodes before the views pointing
// at them are cleared.
void MatchMemesScript::GenerateChatBox() {
  for (auto& c : allChatCells) engine().Destroy(*c.node);
  allChatCells.clear();
  std::string own(ludo::ColourText(game_.localColour()));
  for (size_t i = 0; i < chatList.size(); ++i) {
    const MemeRecord& r = chatList[i];
    ChatCellView v;
    v.self = Get(r, "c") == own;
    Node& cell = SocialPanel(*chatGrid_, (v.self ? "selfChatCell" : "incomingChatCell") + std::to_string(i));
    v.node = &cell;
    v.bgImage = cell.Get<ImageView>();
    v.bgImage->color = SeatColour(Get(r, "c"), v.bgImage->color);
    v.chatLabel = &SocialLabel(cell, "chatLabel", Get(r, "m"));
    allChatCells.push_back(v);
  }
  animateScroll = true;
}

void MatchMemesScript::toggleChatHistory() {
  const auto& v = game_.views();
  if (!v.chatPanel || !v.chatBoxVisiblePos || !v.chatBoxHiddenPos) return;
  // Positions are compared exactly, so a panel between the two markers matches neither and the tap
  // does nothing until the slide has ended.
  if (v.chatPanel->position() == v.chatBoxHiddenPos->position())
    game_.SlideChatPanel(v.chatBoxHiddenPos, v.chatBoxVisiblePos);
  else if (v.chatPanel->position() == v.chatBoxVisiblePos->position())
    game_.SlideChatPanel(v.chatBoxVisiblePos, v.chatBoxHiddenPos);
}

void MatchMemesScript::OnFrame() {
  float dt = static_cast<float>(engine().frame_time());
  if (keyboard && keyboard->status == Keyboard::Status::Done && !keyboard->text.empty()) {
    sendMessage(keyboard->text);
    // The status can stay Done on later frames; clearing the text keeps the message from being
    // sent again.
    keyboard->text.clear();
  }
  if (animateScroll) {
    // Runs down by one unit per second: from 0.5 it takes half a second, from 0 it ends on the
    // first frame that has elapsed time.
    scrollbar -= dt;
    if (scrollbar < 0) {
      scrollbar = 0;
      animateScroll = false;
    }
  }
  if (animatingMemePanelPosition) {
    Node* panel = memePanel_;
    slide_elapsed_ += dt;
    Vec3 p = panel->local_position();
    if (slide_elapsed_ >= kSlideSeconds) {
      // The last step sets the target itself, so uneven frame times and rounding do not shift the
      // panel a little with each slide.
      p.y = slide_target_;
      animatingMemePanelPosition = false;
      if (auto* body = panel->Get<Body>()) body->simulated = false;
    } else {
      p.y += kPanelTravel / static_cast<float>(kSlideSeconds) * dt * static_cast<float>(slide_dir_);
    }
    panel->SetLocalPosition(p);
  }
  for (auto& t : items) t->Upkeep();
  for (Colour c : ludo::kSeatColours)
    if (displays[c]) displays[c]->Upkeep();
}

MatchMemesScript& AddMatchMemes(Engine& engine, MatchFlowScript& game) {
  // The controller gets a child node of its own under the game's node, and it goes on using game
  // for as long as it runs.
  Node& host = game.node().AddChild("MatchMemesScript");
  return engine.AddController<MatchMemesScript>(host, game);
}

}  // namespace kv::match::flow
