/*
 * Moves one token along a list of points, a slice per AdvanceWalk call, after StartWalk has set
 * the path and switched the token's contacts on. The end is reported one call after the last point
 * is reached, and the contacts go off in a later frame still.
 */
#include "match/token_walk.h"

namespace kv::match {

void TokenWalk::StartWalk(Node* token, std::vector<Vec3> path, Kind kind) {
  pathTomove = std::move(path);
  currentPathIndex = 0;
  initialPos = Vec3{};
  timer = 0;
  capture_ = kind == Kind::Capture;
  // settling_ is about to be forgotten, so a different token still waiting there must lose its
  // contacts now.
  if (settling_ && settling_ != token) SetContacts(settling_, false);
  settling_ = nullptr;
  SetContacts(token, true);
  positionObserveObj = token;
}

void TokenWalk::SetContacts(Node* token, bool on) {
  if (!token) return;
  if (auto* body = token->Get<Body>()) body->simulated = on;
}

TokenWalk::Progress TokenWalk::AdvanceWalk(float dt, int64_t frame, const std::function<void()>& onPoint) {
  if (settling_ && frame > settle_frame_) {
    SetContacts(settling_, false);
    settling_ = nullptr;
  }
  if (!positionObserveObj) return Progress::Idle;
  Node* tok = positionObserveObj;
  tok->SetLocalScale({1, 1, 1});
  Node* model = tok->Find("Model");
  if (model) model->SetLocalScale({kModelWalkScale, kModelWalkScale, kModelWalkScale});
  if (!capture_ && model) {
    // The hop target flips whenever the model stands exactly on one of its two end positions.
    if (final_ == Vec3{}) final_ = finalpos;
    if (model->local_position() == kModelRest)
      final_ = finalpos;
    else if (model->local_position() == finalpos)
      final_ = kModelRest;
    model->SetLocalPosition(Vec3::StepTowards(model->local_position(), final_, modelSpeed * dt));
  }
  if (currentPathIndex < pathTomove.size()) {
    if (initialPos == Vec3{}) {
      initialPos = tok->position();
      timer = 0;
    }
    timer += dt;
    float d = capture_ ? 0.05f : 0.2f;
    Vec3 target = pathTomove[currentPathIndex];
    // With a 0.2 s leg and 0.06 s frames the token is at 0.3, 0.6 and 0.9 of the way, then lands
    // on the fourth frame. The spare 0.04 s is dropped, so one call never passes more than one
    // point.
    if (timer < d) {
      tok->SetPosition(Vec3::Lerp(initialPos, target, timer / d));
    } else {
      tok->SetPosition(target);
      if (!capture_ && onPoint) onPoint();
      initialPos = target;
      timer = 0;
      ++currentPathIndex;
    }
    return Progress::Walking;
  }
  if (!capture_ && model) model->SetLocalPosition(kModelRest);
  if (!pathTomove.empty()) tok->SetPosition(pathTomove.back());
  positionObserveObj = nullptr;
  currentPathIndex = 0;
  initialPos = Vec3{};
  final_ = Vec3{};
  // Contacts stay on until this frame's physics step has reported the last block.
  settling_ = tok;
  settle_frame_ = frame;
  bool capture = capture_;
  capture_ = false;
  return capture ? Progress::CaptureEnded : Progress::MoveEnded;
}

}  // namespace kv::match
