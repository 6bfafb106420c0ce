#pragma once
// The "Ludo" scene, built in code: a standard cross-shaped board whose blocks come from
// the rules core's board geometry, the sixteen tokens with their "Model" child, highlight
// and button, the die and its six faces, the turn frames and clocks, the per-seat lists
// of name labels, photos, meme cells and result overlays, the dice panel with its two
// places and the sliding panel's marks, the connection indicator and the sound sources.
//
// Units are screen pixels of a 1080 x 1920 portrait screen, origin at the bottom left.
// The board (15 x 15 cells of kCell) is centred at kBoardCentre under the node
// "ludoRotatableComponents", which turns to the local seat. Block colliders are
// kBlockCollider wide, leaving a gap of kCell - kBlockCollider between neighbours, wider
// than a token's collider (kTokenCollider), so a token parked at a stacking spot (a
// corner of its block's collider) overlaps only its own block.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_board.h"
#include "match/core/ludo_types.h"
#include "platform/engine/engine.h"

namespace kv::match {

class GameScript;

inline constexpr float kCell = 64;
inline constexpr float kBlockCollider = 50;
inline constexpr float kTokenCollider = 10;
inline constexpr float kTokenSize = 46;
inline const Vec3 kBoardCentre{540, 1000, 0};

// The "Model" child of a token: rest position, hop target, hop speed and scale while walking.
// The rest position is not the zero vector: the walk uses the zero vector for "no hop target".
inline const Vec3 kModelRest{0, 0, -1};
inline const Vec3 kModelHop{0, 14, -1};
inline constexpr float kModelSpeed = 140;
inline constexpr float kModelWalkScale = 1;

// Names of the eight sound sources under the scene's "SoundManager" node.
namespace sound {
inline constexpr const char* kButton = "buttonAudioSource";
inline constexpr const char* kDismissal = "dismissalAudioSource";
inline constexpr const char* kDice = "diceAudioSource";
inline constexpr const char* kWin = "winAudioSource";
inline constexpr const char* kSafeHouse = "safeHouseAudioSource";
inline constexpr const char* kPlayer = "playerAudioSource";
inline constexpr const char* kMessage = "messageAudioSource";
inline constexpr const char* kNewNotif = "newNotifSource";
}  // namespace sound

// Plays one of the sound sources of the current scene's "SoundManager" (nothing when absent).
void PlayMatchSound(Engine& engine, const std::string& source);

// What the builder made, for the match engine to hold.
struct LudoScene {
  Node* root = nullptr;
  Node* ludoRotatableComponents = nullptr;
  std::vector<Node*> blocks;              // by ludo::BlockId
  ludo::ByToken<Node*> tokens{};     // redPlayerI ...
  ludo::ByToken<Node*> borders{};    // redPlayerI_Border ...
  ludo::ByToken<Button*> buttons{};  // RedPlayerI_Button ...
  ludo::ByColour<Node*> frames{};            // frameRed ...
  ludo::ByColour<ImageView*> timerImages{};  // redTimerImage ...
  Node* diceFrame = nullptr;
  Node* dicePanel = nullptr;
  Node* diceLocationBottom = nullptr;
  Node* diceLocationCenter = nullptr;
  Button* DiceRollButton = nullptr;
  std::array<Node*, 6> diceFaces{};  // dice1_Roll_Animation ... dice6_Roll_Animation
  Node* connectionIndicator = nullptr;
  Label* scoreLabel = nullptr;
  // Per-seat elements by screen position (0 = the local seat's place, bottom left; then
  // top left, top right, bottom right).
  std::vector<Node*> orderedMemeCellList;
  std::array<Label*, 4> orderedPlayerNameList{};
  std::array<TextureView*, 4> orderedPlayerImageList{};
  std::array<ImageView*, 4> orderedWinImageList{};
  Node* memePanel = nullptr;  // the sliding panel carrying DiceCollisionScript
  Node* soundManager = nullptr;
};

// Builds the scene content under root (no controllers except the token trigger scripts
// and the dice panel's trigger script).
LudoScene BuildLudoScene(Engine& engine, Node& root);

// Creates the match engine (GameScript or a subclass with the match-flow hooks) on `host`,
// the scene's "GameScript" node, e.g. engine.AddController<MyGameScript>(host, scene).
using GameScriptFactory = std::function<GameScript&(Engine& engine, Node& host, const LudoScene& scene)>;

// Registers the "Ludo" scene builder with the App's engine. With no factory the plain
// GameScript is created (its match-flow hooks are the minimal defaults).
void RegisterLudoScene(Engine& engine, GameScriptFactory factory = {});

// Where a token's home (base) spot lies, in the board's local space: inside its colour's
// yard, on a line from the entry square no steeper than a diagonal, so the walk between
// base and entry square crosses no other block.
Vec3 BaseLocalPosition(ludo::TokenId t);
// Local position of a grid cell's centre on the board.
Vec3 CellLocalPosition(int row, int col);

}  // namespace kv::match
