#pragma once
// Tween presets the screens use on the engine's Tween component: the pulse of the
// connection indicator (scale up and back, forever) and the pop of a meme display (scale
// from nothing to full once).
#include "platform/engine/components.h"

namespace kv::services {

// Adds (or reuses) the node's Tween and starts a ping-pong scale pulse between 1 and peak.
Tween& StartPulse(Node& node, float peak = 1.2f, float seconds = 0.5f);
// Adds (or reuses) the node's Tween and plays a pop from scale 0 to 1 once.
Tween& PlayPop(Node& node, float seconds = 0.25f);
// Stops a running tween on the node and puts the node back at scale 1.
void StopTween(Node& node);

}  // namespace kv::services
