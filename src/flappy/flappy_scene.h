#pragma once
// The "Flappy" scene, built in code from named nodes: the field (background, ground,
// bird, pipes, the tap area), the labels, the start overlay, the sound object, and the
// completion view with its three result panels. Tests and bots find the nodes by name.
#include "flappy/core/flappy_flight.h"
#include "platform/engine/engine.h"

namespace kv::flappy {

class FlappyGameManager;
class FlappyCompletionScript;

struct FlappyScene {
  FlappyGameManager* manager = nullptr;
  FlappyCompletionScript* completion = nullptr;
};

FlappyScene BuildFlappyScene(Engine& engine, Node& root, const FlightSettings& settings = {});
void RegisterFlappyScene(Engine& engine, FlightSettings settings = {});

}  // namespace kv::flappy
