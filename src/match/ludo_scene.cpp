/*
 * Builds the node tree of the board screen and returns the pointers a match controller works with.
 * Grid cells from the rules core's board become board-local pixels, which place blocks, yards,
 * tokens, frames and clocks under one rotatable node. Per-seat photos, names, memes and win
 * overlays hang from the root instead, so they keep their screen corner when the board turns. The
 * registered builder runs this first, then creates the controller on its own node with the
 * finished pointers.
 */
#include "match/ludo_scene.h"

#include <cmath>

#include "match/dice_collision_script.h"
#include "match/game_script.h"
#include "match/scene_helpers.h"
#include "match/token_trigger_script.h"

namespace kv::match {

using ludo::Board;
using ludo::Colour;

namespace {

Color ColourOf(Colour c, float a = 1) {
  switch (c) {
    case Colour::Red: return {0.86f, 0.16f, 0.16f, a};
    case Colour::Green: return {0.16f, 0.62f, 0.24f, a};
    case Colour::Yellow: return {0.95f, 0.78f, 0.12f, a};
    case Colour::Blue: return {0.16f, 0.36f, 0.86f, a};
    default: return {0.9f, 0.9f, 0.9f, a};
  }
}

// Screen positions of the four per-seat places: bottom left, top left, top right, bottom right.
Vec3 CornerOffset(int position) {
  switch (position) {
    case 0: return {-1, -1, 0};
    case 1: return {-1, 1, 0};
    case 2: return {1, 1, 0};
    default: return {1, -1, 0};
  }
}

}  // namespace

// Row 7, column 7 is the middle of the 15 x 15 grid and maps to the origin. Rows count downwards
// while y points up, hence the reversed subtraction: row 0, column 0 gives (-448, 448).
Vec3 CellLocalPosition(int row, int col) {
  return {(static_cast<float>(col) - 7) * kCell, (7 - static_cast<float>(row)) * kCell, 0};
}

// Starts at the colour's entry square, steps into the yard, then sideways towards its middle, all
// in grid units, and converts to pixels last. For a yard at row 0, column 0 with its entry square
// at row 6, column 1, token number 4 would go 4 up and 2 right to row 2, column 3, which is (-256,
// 320).
Vec3 BaseLocalPosition(ludo::TokenId t) {
  Colour c = ludo::TokenColour(t);
  const Board& board = Board::Standard();
  const ludo::Block& entry = board.block(board.movement(c)[0]);
  ludo::Cell o = Board::YardOrigin(c);
  float er = static_cast<float>(entry.row), ec = static_cast<float>(entry.col);
  float yr = static_cast<float>(o.row) + 2.5f, yc = static_cast<float>(o.col) + 2.5f;
  // Inward direction: across the yard edge the entry square lies against; lateral: towards
  // the yard's centre along that edge.
  float dr = 0, dc = 0, lr = 0, lc = 0;
  // An entry column outside the yard's six columns means the square lies left or right of the
  // yard, so inward runs along columns; otherwise it lies above or below and inward runs along
  // rows.
  bool besideColumns = entry.col < o.col || entry.col > o.col + 5;
  if (besideColumns) {
    dc = entry.col < o.col ? 1.f : -1.f;
    lr = yr > er ? 1.f : -1.f;
  } else {
    dr = entry.row < o.row ? 1.f : -1.f;
    lc = yc > ec ? 1.f : -1.f;
  }
  // Token numbers 1 to 4 become the depth and lateral pairs (2, 0), (2, 2), (4, 0) and (4, 2).
  // Lateral must not exceed depth, or the line to the entry square gets steeper than a diagonal.
  int k = ludo::TokenNumber(t) - 1;
  float depth = k < 2 ? 2.f : 4.f;
  float lateral = (k % 2 == 0) ? 0.f : 2.f;
  float row = er + dr * depth + lr * lateral;
  float col = ec + dc * depth + lc * lateral;
  return {(col - 7) * kCell, (7 - row) * kCell, 0};
}

// The path relies on each source being a child of SoundManager named after its sound. A missing
// node and a node without a SoundSource are both passed over silently.
void PlayMatchSound(Engine& engine, const std::string& source) {
  Node* n = engine.Find("SoundManager/" + source);
  if (!n) return;
  if (auto* a = n->Get<SoundSource>()) a->Play();
}

LudoScene BuildLudoScene(Engine& engine, Node& root) {
  LudoScene s;
  s.root = &root;
  const Board& board = Board::Standard();

  Node& canvas = root.AddChild("Canvas");
  canvas.SetSize({1080, 1920});
  canvas.SetLocalPosition({540, 960, 0});
  AddPanel(canvas, "Background", {0, 0, 0}, {1080, 1920}, {0.12f, 0.1f, 0.2f, 1});

  // ---- the board, turning with the local seat
  Node& rot = root.AddChild("ludoRotatableComponents");
  rot.SetLocalPosition(kBoardCentre);
  rot.SetSize({15 * kCell, 15 * kCell});
  rot.Add<ImageView>().color = Color::White();
  s.ludoRotatableComponents = &rot;

  Node& yards = rot.AddChild("Yards");
  for (Colour c : ludo::kSeatColours) {
    ludo::Cell o = Board::YardOrigin(c);
    // The origin is the yard's top left cell; 2.5 cells (160 pixels) right and down from that
    // cell's centre is the middle of the 384-pixel yard.
    Vec3 centre = CellLocalPosition(o.row, o.col) + Vec3{2.5f * kCell, -2.5f * kCell, 0};
    AddPanel(yards, std::string(ludo::ColourCapitalised(c)) + " Yard", centre, {6 * kCell, 6 * kCell},
        ColourOf(c, 0.85f));
  }
  AddPanel(rot, "Centre", {0, 0, 0}, {3 * kCell, 3 * kCell}, {0.95f, 0.95f, 0.95f, 1});

  Node& blocks = rot.AddChild("Blocks");
  s.blocks.resize(static_cast<size_t>(board.blockCount()), nullptr);
  for (int i = 0; i < board.blockCount(); ++i) {
    const ludo::Block& b = board.block(static_cast<ludo::BlockId>(i));
    Color col = b.kind == ludo::BlockKind::Track ? (b.star ? Color{0.85f, 0.85f, 0.85f, 1} : Color::White())
                                                 : ColourOf(b.owner, b.kind == ludo::BlockKind::Finish ? 1.f : 0.7f);
    // An owned track square takes its owner's colour over the white or grey chosen above; a star
    // square keeps its star texture either way.
    if (b.kind == ludo::BlockKind::Track && b.owner != Colour::None) col = ColourOf(b.owner, 0.6f);
    Node& n = AddPanel(blocks, b.name, CellLocalPosition(b.row, b.col), {kCell - 2, kCell - 2}, col,
                  b.star ? "Texture/star" : "");
    n.SetTag("blocks");
    auto& box = n.Add<BoxCollider>();
    box.overlap_only = true;
    box.size = {kBlockCollider, kBlockCollider};
    s.blocks[static_cast<size_t>(i)] = &n;
  }

  // ---- turn frames and clocks, by colour, at the yards
  Node& frames = rot.AddChild("TurnFrames");
  for (Colour c : ludo::kSeatColours) {
    ludo::Cell o = Board::YardOrigin(c);
    Vec3 centre = CellLocalPosition(o.row, o.col) + Vec3{2.5f * kCell, -2.5f * kCell, 0};
    std::string w(ludo::ColourCapitalised(c));
    // The frame reaches 6 pixels beyond the yard on each side (396 against 384) and the clock
    // stays 12 inside it (360). Frames start hidden and clocks unfilled, so no seat is shown as
    // having the turn yet.
    Node& f = AddPanel(frames, "frame" + w, centre, {6 * kCell + 12, 6 * kCell + 12}, ColourOf(c), "Texture/frame");
    f.SetVisible(false);
    s.frames[c] = &f;
    Node& clock = AddPanel(frames, std::string(ludo::ColourLower(c)) + "TimerImage", centre,
                      {6 * kCell - 24, 6 * kCell - 24}, ColourOf(c, 0.35f), "Texture/timer");
    auto* img = clock.Get<ImageView>();
    img->SetFill(0);
    s.timerImages[c] = img;
  }

  // ---- tokens: at their home spots, each with "Model", a highlight and a button
  Node& tokens = rot.AddChild("Tokens");
  for (ludo::TokenId id = 0; id < ludo::kTokenCount; ++id) {
    Colour c = ludo::TokenColour(id);
    std::string name = ludo::TokenName(id);
    Node& tok = tokens.AddChild(name);
    tok.SetLocalPosition(BaseLocalPosition(id));
    tok.SetSize({kTokenSize, kTokenSize});
    auto& col = tok.Add<BoxCollider>();
    col.overlap_only = true;
    col.size = {kTokenCollider, kTokenCollider};
    auto& body = tok.Add<Body>();
    body.kind = BodyKind::Kinematic;
    body.gravity_scale = 0;
    // Only a walking token needs its block contacts reported; the match engine switches the
    // body on for the walk (a resting token keeps the name of the block it stands on).
    body.simulated = false;
    Node& model = AddPanel(tok, "Model", kModelRest, {kTokenSize, kTokenSize}, ColourOf(c), "Texture/token");
    (void)model;
    Node& border = AddPanel(tok, name + "_Border", {0, 0, 0}, {kTokenSize + 16, kTokenSize + 16},
                       {1, 1, 1, 0.9f}, "Texture/highlight");
    border.SetVisible(false);
    std::string buttonName = name;
    // Only the button's name gets a capital, so redPlayer1 has RedPlayer1_Button. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    buttonName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(buttonName[0])));
    Node& bn = tok.AddChild(buttonName + "_Button");
    bn.SetSize({kTokenSize + 10, kTokenSize + 10});
    auto& button = bn.Add<Button>();
    button.interactable = false;
    s.tokens[id] = &tok;
    s.borders[id] = &border;
    s.buttons[id] = &button;
    engine.AddController<TokenTriggerScript>(tok, id);
  }

  // ---- per-seat elements by screen position
  for (int p = 0; p < 4; ++p) {
    Vec3 corner = CornerOffset(p);
    // Position 0 gives (252, 712), the middle of the bottom left yard: 4.5 cells are 288 pixels
    // from the board's centre.
    Vec3 yard = kBoardCentre + Vec3{corner.x * 4.5f * kCell, corner.y * 4.5f * kCell, 0};
    Node& win = AddPanel(root, "WinImage" + std::to_string(p), yard, {6 * kCell, 6 * kCell}, Color::White());
    win.SetVisible(false);
    s.orderedWinImageList[static_cast<size_t>(p)] = win.Get<ImageView>();
    // Labels lie 70 pixels outside the board's edge, at y 450 or 1550. Photos sit 170 further out
    // sideways, at x 82 or 998, so their 100 pixels still fit the 1080-pixel screen.
    float labelY = kBoardCentre.y + corner.y * (7.5f * kCell + 70);
    float labelX = kBoardCentre.x + corner.x * 4.5f * kCell;
    Node& photo = root.AddChild("PlayerImage" + std::to_string(p));
    photo.SetLocalPosition({labelX + corner.x * 170, labelY, 0});
    photo.SetSize({100, 100});
    photo.Add<TextureView>();
    s.orderedPlayerImageList[static_cast<size_t>(p)] = photo.Get<TextureView>();
    s.orderedPlayerNameList[static_cast<size_t>(p)] =
        &AddLabel(root, "PlayerName" + std::to_string(p), {labelX, labelY, 0}, {260, 60}, "", 28);
    Node& meme = root.AddChild("MemeCell" + std::to_string(p));
    meme.SetLocalPosition({labelX, labelY + corner.y * 90, 0});
    meme.SetSize({180, 120});
    meme.Add<TextureView>();
    meme.SetVisible(false);
    s.orderedMemeCellList.push_back(&meme);
  }

  // ---- dice panel: the die, its faces and frame; its two places
  Node& bottom = root.AddChild("diceLocationBottom");
  bottom.SetLocalPosition({540, 300, 0});
  bottom.SetSize({220, 220});
  Node& centrePlace = AddPanel(root, "diceLocationCenter", kBoardCentre, {220, 220}, {1, 1, 1, 0.3f});
  centrePlace.SetVisible(false);
  s.diceLocationBottom = &bottom;
  s.diceLocationCenter = &centrePlace;
  Node& panel = root.AddChild("dicePanel");
  // The panel is a sibling of its two places, not a child, so putting the die at a place means
  // copying that place's position, as here for the start.
  panel.SetLocalPosition(bottom.local_position());
  panel.SetSize({220, 220});
  s.dicePanel = &panel;
  Node& frame = AddPanel(panel, "diceFrame", {0, 0, 0}, {200, 200}, {1, 0.85f, 0.2f, 1}, "Texture/diceFrame");
  frame.SetVisible(false);
  s.diceFrame = &frame;
  Node& die = AddPanel(panel, "DiceRollButton", {0, 0, 0}, {160, 160}, Color::White(), "Texture/dice");
  auto& dieButton = die.Add<Button>();
  dieButton.interactable = true;
  s.DiceRollButton = &dieButton;
  for (int f = 1; f <= 6; ++f) {
    Node& face = AddPanel(die, "dice" + std::to_string(f) + "_Roll_Animation", {0, 0, 0}, {150, 150},
                     Color::White(), "Texture/dice" + std::to_string(f));
    face.SetVisible(false);
    s.diceFaces[static_cast<size_t>(f - 1)] = &face;
  }

  // ---- sliding panel with its marks (the panel itself is moved by the meme panel code)
  Node& marks = root.AddChild("PanelMarks");
  Node& diceMark = marks.AddChild("DiceMark");
  diceMark.SetLocalPosition({540, 180, 0});
  diceMark.SetSize({40, 40});
  diceMark.Add<BoxCollider>().overlap_only = true;
  Node& memeMark = marks.AddChild("MemePanelMark");
  memeMark.SetLocalPosition({540, -180, 0});
  memeMark.SetSize({40, 40});
  memeMark.Add<BoxCollider>().overlap_only = true;
  Node& memePanel = root.AddChild("memePanel");
  // The panel starts on the meme mark, wholly below the visible screen (y -200 to -160), with the
  // dice mark 360 pixels above it.
  memePanel.SetLocalPosition({540, -180, 0});
  memePanel.SetSize({40, 40});
  memePanel.Add<BoxCollider>().overlap_only = true;
  auto& mpBody = memePanel.Add<Body>();
  mpBody.kind = BodyKind::Kinematic;
  mpBody.gravity_scale = 0;
  // Contacts are only needed while the panel slides: whoever slides it switches
  // `simulated` on for the slide (a resting panel keeps the last mark's effect).
  mpBody.simulated = false;
  engine.AddController<DiceCollisionScript>(memePanel);
  s.memePanel = &memePanel;

  // ---- connection indicator and score label
  Node& conn = AddPanel(root, "connectionIndicator", {980, 1840, 0}, {60, 60}, {1, 0.4f, 0.2f, 1},
                   "Texture/connection");
  auto& pulse = conn.Add<Tween>();
  pulse.target = Tween::Target::Scale;
  pulse.from = {1, 1, 1};
  pulse.to = {1.25f, 1.25f, 1};
  pulse.duration = 0.6f;
  pulse.loops = -1;
  pulse.ping_pong = true;
  conn.SetVisible(false);
  s.connectionIndicator = &conn;
  s.scoreLabel = &AddLabel(root, "scoreLabel", {140, 1840, 0}, {240, 60}, "0", 28);

  // ---- sound sources
  Node& sounds = root.AddChild("SoundManager");
  // Each name serves as both node name and clip, so PlayMatchSound finds a source by the same
  // constant. A sound left out of this list has no node and stays silent.
  for (const char* name : {sound::kButton, sound::kDismissal, sound::kDice, sound::kWin, sound::kSafeHouse,
                           sound::kPlayer, sound::kMessage, sound::kNewNotif}) {
    Node& n = sounds.AddChild(name);
    auto& a = n.Add<SoundSource>();
    a.clip = name;
    a.volume = std::string(name) == sound::kNewNotif ? 0.5f : 1.f;
  }
  s.soundManager = &sounds;
  return s;
}

void RegisterLudoScene(Engine& engine, GameScriptFactory factory) {
  // The factory is captured by copy, because the builder may run after this call has returned.
  engine.RegisterScene("Ludo", [factory](Engine& e, Node& root) {
    LudoScene scene = BuildLudoScene(e, root);
    Node& host = root.AddChild("GameScript");
    // scene is a local, so a factory must copy it rather than keep the reference, which dies when
    // this builder returns.
    if (factory)
      factory(e, host, scene);
    else
      e.AddController<GameScript>(host, scene);
  });
}

}  // namespace kv::match
