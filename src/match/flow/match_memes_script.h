#pragma once
// MatchMemesScript: memes and chat during a Ludo match, beside the match screen's
// controller. It loads the meme catalogue (memeStore/t_meme and t_cat) once per App,
// builds the meme panel (category strip and one tile per meme, filtered by the chosen
// category), slides the panel, listens to the other seats' meme signals and to the
// match's chat records (game_play/c), shows each on its seat's meme display for 5 seconds
// (hiding that seat's tokens still at home meanwhile), lists the chat in the chat panel
// and sends the messages typed on the touch keyboard.
//
// Database events arrive on the main thread; read completions hand over with life().
// Added to the "Ludo" scene by AddMatchMemes, after the match screen's own controller.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "match/flow/match_flow_script.h"
#include "match/meme_cell.h"

namespace kv::match::flow {

using MemeRecord = std::map<std::string, std::string>;

// The catalogue (class-wide, per App): meme records (id, str, url, g_u, c) and category
// records (id, name), in catalogue order.
struct MemeCatalogue {
  std::vector<MemeRecord> memesArr, categoryArr;
  bool loaded = false;
  const MemeRecord* Find(const std::string& id) const;
};
// Reads a list or map of records of strings (numbers are kept as their text).
std::vector<MemeRecord> MemeRecordsFromJson(const nlohmann::json& j);

struct ChatCellView {
  Node* node = nullptr;
  Label* chatLabel = nullptr;
  ImageView* bgImage = nullptr;
  bool self = false;
};

class MatchMemesScript : public Controller {
 public:
  static constexpr double kShowSeconds = 5.0;
  static constexpr float kPanelTravel = 670;
  static constexpr double kSlideSeconds = 0.2;

  explicit MatchMemesScript(MatchFlowScript& game);
  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  void GenerateCategoryList();
  void categorySelected(int index);
  void GenerateItems();
  void RefreshMemes();
  void MoveMemePanel();
  void HandleMeme(Colour c, const db::Error& e, const db::DataSnapshot& s);
  void ShowMeme(Colour c, const std::string& memeId, const std::string& chatMessage);
  void HideMeme(Colour c);
  void chat();
  void sendMessage(const std::string& text);
  void HandleChatMessage(const db::Error& e, const db::DataSnapshot& s);
  void GenerateChatBox();
  void toggleChatHistory();

  // Fields named as the match screen names them.
  int memePanelPosition = 0;
  bool animatingMemePanelPosition = false;
  int selectedCategoryIndex = 0;
  std::string selectedCatId = "0";
  Color selectedCategoryColor = Color::Black();
  Color unSelectedCategoryColor{0.5f, 0.5f, 0.5f};
  bool memesRendered = false;
  bool animateScroll = false;
  std::vector<Button*> categoryItems;
  std::vector<std::unique_ptr<MemeCell>> items;
  std::vector<MemeRecord> chatList;
  std::vector<ChatCellView> allChatCells;
  ludo::ByColour<std::unique_ptr<MemeCell>> displays;
  std::shared_ptr<Keyboard> keyboard;
  Button* memePanelMovementButton = nullptr;
  Button* chatButton = nullptr;
  Button* chatHistoryButton = nullptr;
  float scrollbar = 1;

 private:
  void Configure(MemeCell& tile, const MemeRecord& meme, bool listTile);
  void BuildPanel();
  void Listen();

  MatchFlowScript& game_;
  Node* memePanel_ = nullptr;
  Node* categoryGrid_ = nullptr;
  Node* grid_ = nullptr;
  Node* chatGrid_ = nullptr;
  db::DatabaseReference game_play_;
  struct Listener {
    db::DatabaseReference ref;
    db::ListenerHandle handle;
  };
  std::vector<Listener> listeners_;
  float slide_elapsed_ = 0, slide_target_ = 0;
  int slide_dir_ = 0;
};

// Adds MatchMemesScript to the "Ludo" scene of the match flow.
MatchMemesScript& AddMatchMemes(Engine& engine, MatchFlowScript& game);

}  // namespace kv::match::flow
