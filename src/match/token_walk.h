#pragma once
// TokenWalk: the walk of one token along a path of world points in the frame loop, either
// a move (block by block, 0.2 s a point, the "Model" child hopping between its rest and hop
// positions, a callback at each point for the step sound) or a captured token's walk home
// (0.05 s a point, no hop). GameScript is a TokenWalk: it starts a walk with StartWalk and
// advances it once per frame with AdvanceWalk, which tells when the walk has ended.
//
// The walking token's body is simulated only while it walks, so that its trigger script
// records the blocks it enters; after the walk it stays on for the one physics step that
// reports the last block, then goes off (a resting token keeps the block it stands on).
//
// Fields carry the names the match engine gives them. Main thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include "match/ludo_scene.h"
#include "platform/engine/engine.h"

namespace kv::match {

class TokenWalk {
 public:
  enum class Kind : uint8_t { Move, Capture };
  enum class Progress : uint8_t {
    Idle,          // no walk runs
    Walking,       // the walk goes on next frame
    MoveEnded,     // a move walk reached its last point this frame
    CaptureEnded,  // a capture walk reached its last point this frame
  };

  // Starts walking `token` along `path` (the points in order). A walk still running is
  // abandoned where it stands.
  void StartWalk(Node* token, std::vector<Vec3> path, Kind kind);
  // One frame of the walk: `dt` is the frame time, `frame` the engine's frame count;
  // `onPoint` runs each time a move walk's token reaches a point.
  Progress AdvanceWalk(float dt, int64_t frame, const std::function<void()>& onPoint);

  Node* positionObserveObj = nullptr;  // the walking token; nullptr when no walk runs
  std::vector<Vec3> pathTomove;
  size_t currentPathIndex = 0;
  Vec3 initialPos{};  // start of the current leg; the zero vector: the leg has not started
  float timer = 0;    // seconds into the current leg
  Vec3 final_{};      // the hop target of the "Model" child; the zero vector: unset
  Vec3 finalpos = kModelHop;
  float modelSpeed = kModelSpeed;

 private:
  static void SetContacts(Node* token, bool on);

  bool capture_ = false;      // the running walk is a capture walk
  Node* settling_ = nullptr;  // token whose walk just ended: contacts on for one more step
  int64_t settle_frame_ = 0;
};

}  // namespace kv::match
