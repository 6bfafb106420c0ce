/*
 * Sets up scale animations on a node through its one Tween component, which is reused when the
 * node already has it.
 */
#include "platform/services/tween.h"

namespace kv::services {

namespace {
Tween& Get(Node& node) {
  if (auto* t = node.Get<Tween>()) return *t;
  return node.Add<Tween>();
}
}  // namespace

Tween& StartPulse(Node& node, float peak, float seconds) {
  Tween& t = Get(node);
  // Both presets set the same fields, because a reused Tween still holds the values of the preset
  // before it.
  t.target = Tween::Target::Scale;
  t.from = {1, 1, 1};
  t.to = {peak, peak, 1};
  t.duration = seconds;
  t.loops = -1;
  t.ping_pong = true;
  t.Play();
  return t;
}

Tween& PlayPop(Node& node, float seconds) {
  Tween& t = Get(node);
  t.target = Tween::Target::Scale;
  t.from = {0, 0, 1};
  t.to = {1, 1, 1};
  t.duration = seconds;
  t.loops = 1;
  t.ping_pong = false;
  t.Play();
  return t;
}

void StopTween(Node& node) {
  if (auto* t = node.Get<Tween>()) t->Stop();
  node.SetLocalScale({1, 1, 1});
}

}  // namespace kv::services
