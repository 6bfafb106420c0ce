/*
 * Carries out the demo's chat and meme steps by finding screen controllers in a phone's engine and
 * pressing their buttons. The catalogue is written first, because a meme can be thrown only when
 * the match screen has items. RunDemo calls the match helpers frame by frame, so they report a
 * screen that is not ready instead of waiting, while the person-to-person chat advances the World
 * itself.
 */
#include "sim/demo_social.h"

#include <nlohmann/json.hpp>

#include "chat/cs_chat_script.h"
#include "chat/p2p_chat_list_script.h"
#include "match/flow/match_memes_script.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/http/session.h"
#include "platform/schema.h"

namespace kv::sim {

void SeedMemeCatalogue(World& world, db::EmbeddedStore& store) {
  namespace ms = schema::meme_store;
  // The "c" field refers to category ids, separated by commas: "1,2" puts SIX! under both Cheer
  // and Dice.
  nlohmann::json memes = nlohmann::json::array({{{"id", "gg"}, {"str", "GOOD GAME"}, {"c", "1"}},
                                                {{"id", "six"}, {"str", "SIX!"}, {"c", "1,2"}}});
  nlohmann::json cats = nlohmann::json::array({{{"id", "1"}, {"name", "Cheer"}}, {{"id", "2"}, {"name", "Dice"}}});
  db::ConnectAdmin(world, store)
      .Ref(std::string(schema::kMemeStore))
      .SetValue({{std::string(ms::kMemes), memes}, {std::string(ms::kCategories), cats}});
  // Drained before returning, as RunDemo adds the first phone soon afterwards.
  world.DrainWorkers();
}

bool ThrowMemeAndChat(App& app, std::ostream& out, const std::string& who) {
  auto* memes = app.engine().FindController<match::flow::MatchMemesScript>();
  // Checked before anything is pressed, so a false return leaves the match untouched and the
  // caller can try again.
  if (!memes || memes->items.empty() || !memes->items[0]->tapButton) return false;
  memes->items[0]->tapButton->Press();
  memes->sendMessage("good luck!");
  out << "  " << who << " threw the meme \"" << memes->items[0]->memeId << "\" and wrote \"good luck!\"\n";
  return true;
}

// Returns the newest cell's text whoever wrote it; the caller picks a seat that did not write the
// message.
std::string LastChatSeen(App& app) {
  auto* memes = app.engine().FindController<match::flow::MatchMemesScript>();
  if (!memes || memes->allChatCells.empty()) return "";
  return memes->allChatCells.back().chatLabel->text;
}

// Plays both sides in turn: the sender opens a chat and submits a line, then the receiver finds it
// in its list and opens it. Each failure adds one problem and ends the step early.
void PeerChatDemo(World& world, App& from, App& to, const std::string& toName, std::ostream& out,
                  std::vector<std::string>& problems) {
  auto* toSession = to.Find<UserSession>();
  if (!toSession) return problems.push_back("the receiver of the person-to-person chat is not signed in");
  Node& fromRoot = from.engine().Root().AddChild("DemoPeerChat");
  auto& chat = from.engine().AddController<chat::CSChatScript>(fromRoot, chat::BuildCSChatWidgets(fromRoot));
  chat.InitializeChat(chat::P2PChatInfoObj{toName, toSession->Uid(), ""});
  world.RunFor(0.5);
  chat.widgets().chatTextField->SetText("rematch at 20 chips?");
  chat.widgets().chatTextField->Submit();
  // Waits one second beyond the chat screen's own creation wait before the receiver's list is
  // opened.
  world.RunFor(chat::CSChatScript::kChatCreatedWait + 1);
  out << "  " << from.Name() << " wrote to " << toName << "; the chat is at " << chat.dbRefPath() << "\n";

  Node& toRoot = to.engine().Root().AddChild("DemoPeerChat");
  auto& list = to.engine().AddController<chat::P2PChatListScript>(toRoot, chat::BuildP2PChatListWidgets(toRoot));
  auto& reader = to.engine().AddController<chat::CSChatScript>(toRoot.AddChild("reader"),
                                                              chat::BuildCSChatWidgets(toRoot));
  // The list hands the chosen entry to the reader, so the reader is created first.
  list.InitializeListing([&reader](const chat::P2PChatInfoObj& e) { reader.InitializeChat(e); });
  world.RunFor(0.5);
  if (list.allChatCells.empty()) return problems.push_back("the person-to-person chat is not in the receiver's list");
  list.allChatCells[0]->startChatButton->Press();
  world.RunFor(0.5);
  if (reader.allChatCells.empty()) return problems.push_back("the receiver does not see the person-to-person message");
  out << "  " << to.Name() << " read \"" << reader.allChatCells.back()->gameTextLabel->text << "\" from "
      << list.allChatCells[0]->userNameLabel->text << "\n";
  reader.widgets().backButton->Press();
  world.RunFor(0.5);
}

}  // namespace kv::sim
