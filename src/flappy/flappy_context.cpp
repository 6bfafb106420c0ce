/*
 * Gives access to the FlappyContext that belongs to the given App.
 */
#include "flappy/flappy_context.h"

#include "platform/app.h"

namespace kv::flappy {

FlappyContext& Context(App& app) { return app.State<FlappyContext>(); }

}  // namespace kv::flappy
