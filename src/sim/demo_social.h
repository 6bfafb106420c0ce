#pragma once
// The demo's social steps: a meme catalogue for the match screens, a meme thrown and a
// chat message written in a match (and seen by the other seat), and a person-to-person
// chat whose first message its receiver reads from the chat list.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/db/embedded.h"
#include "platform/world.h"

namespace kv::sim {

// Writes the demo's meme catalogue (memeStore) through an admin connection.
void SeedMemeCatalogue(World& world, db::EmbeddedStore& store);

// Once per screen: the first seat of a match throws the first meme and writes a message.
// True when it did so now.
bool ThrowMemeAndChat(App& app, std::ostream& out, const std::string& who);
// The chat records a screen's chat list holds ("" when it has none).
std::string LastChatSeen(App& app);

// A person-to-person chat from `from` to `to` on their lobby screens; problems are
// appended when the receiver does not read the message.
void PeerChatDemo(World& world, App& from, App& to, const std::string& toName, std::ostream& out,
                  std::vector<std::string>& problems);

}  // namespace kv::sim
