#pragma once
// A bot that uses one phone of a World as a person would, only through its screens:
//   sign-in: types the ten-digit number, taps "SEND OTP", reads the code from its text
//   messages, types name and code, ticks the terms, taps "LOGIN", skips (or enters) the
//   referral code;
//   lobby: waits for the menu and the stakes, picks the stake in the drop-down, waits for
//   the chips to show, taps the two- or four-player button; on the retry view it taps
//   "RETRY" and plays again (until maxSearches);
//   match: a LudoBot taps the die and the tokens; on the completion screen it taps
//   the button back to the lobby.
// Each action waits a short thinking time. Add it to the World (World::AddSteppable).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/world.h"
#include "sim/ludo_bot.h"

namespace kv::sim {

struct PhoneBotOptions {
  std::string number;        // ten characters, typed as they are
  std::string name = "Bot";  // display name typed at sign-in
  std::string referral;      // typed on the referral step; "" skips it
  int players = 2;           // 2 or 4: which play button
  int stake = 10;            // the drop-down option "<stake> chips"
  int maxSearches = 3;       // play taps (a retry after a lone timer counts as a new one)
  double thinkSeconds = 0.15;
  uint64_t seed = 1;
  bool playMatch = true;     // false: once the match screen is up, the bot stops there
  double tapDelaySeconds = 0;  // waits this long in the lobby before the first tap
  // The phone's text messages: the newest code sent to "+91<number>".
  std::function<std::string(const std::string& phone)> readCode;
  // Told every stage change ("signed in", "searching", "match started" ...).
  std::function<void(const std::string& stage)> onStage;
  // When set, the lobby tap is this action instead of a pool button: it is called once per
  // thinking time until it reports that the phone did its part (a private table joined),
  // then the bot waits for the match as after a tap, telling lobbyActionWhat.
  std::function<bool()> lobbyAction;
  std::string lobbyActionWhat;
};

class PhoneBot : public Steppable {
 public:
  enum class Stage { Launch, WaitCode, WaitReferral, WaitLobby, Lobby, Searching, Playing, Finished, Stuck };

  PhoneBot(App& app, PhoneBotOptions options);
  void Step(double dt) override;

  Stage stage() const { return stage_; }
  bool finished() const { return stage_ == Stage::Finished; }
  App& app() { return app_; }
  const PhoneBotOptions& options() const { return o_; }
  int searches() const { return searches_; }
  int matchesPlayed() const { return matches_; }
  // The colour and room of the last match started ("" before).
  const std::string& lastColour() const { return colour_; }
  const std::string& lastRoom() const { return room_; }
  LudoBot* ludoBot() { return ludo_.get(); }

 private:
  void To(Stage s, const std::string& what);
  bool Think(double dt);

  App& app_;
  PhoneBotOptions o_;
  Stage stage_ = Stage::Launch;
  double waited_ = 0;
  int searches_ = 0;
  int matches_ = 0;
  double lobby_wait_ = 0;
  int seen_seated_ = -1;
  int ended_at_tap_ = 1 << 30;  // the lobby's ended searches at the last pool tap (none yet: never)
  std::string colour_, room_;
  std::unique_ptr<LudoBot> ludo_;
};

}  // namespace kv::sim
