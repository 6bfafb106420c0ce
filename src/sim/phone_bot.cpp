/*
 * Drives one phone from sign-in through the lobby into a match as a stage machine. Each step looks
 * at the current scene and the visible widgets, then either waits or makes its taps and moves on
 * through To. Launch can jump ahead when the phone opens in the lobby or in a match, and a search
 * without a seat goes back to Lobby until the searches run out. During a match the steps are
 * passed on to a LudoBot held here.
 */
#include "sim/phone_bot.h"

#include "lobby/main_menu_script.h"
#include "match/match_context.h"
#include "platform/engine/engine.h"
#include "signin/login_manager.h"

namespace kv::sim {

PhoneBot::PhoneBot(App& app, PhoneBotOptions options) : app_(app), o_(std::move(options)) {
  BotOptions b;
  b.seed = o_.seed;
  b.thinkSeconds = o_.thinkSeconds;
  // Not added to the World: it is stepped from the Playing stage, so it taps only while that stage
  // lasts.
  ludo_ = std::make_unique<LudoBot>(app_, b);
}

void PhoneBot::To(Stage s, const std::string& what) {
  stage_ = s;
  waited_ = 0;
  if (o_.onStage) o_.onStage(what);
}

// Call it last in a condition: short-circuiting then counts time only while the rest holds. A true
// result starts the next wait.
bool PhoneBot::Think(double dt) {
  waited_ += dt;
  if (waited_ < o_.thinkSeconds) return false;
  waited_ = 0;
  return true;
}

void PhoneBot::Step(double dt) {
  Engine& e = app_.engine();
  const std::string& scene = e.CurrentScene();
  switch (stage_) {
    case Stage::Launch: {
      if (scene == lobby::kMainMenuScene) {
        To(Stage::WaitLobby, "stored sign-in: straight to the lobby");
        return;
      }
      if (scene == lobby::kLudoScene && LudoBot::Screen(app_)) {
        auto& ctx = match::Context(app_);
        colour_ = ctx.myPlayerInfo.assignedColor;
        room_ = ctx.gameRoomId;
        To(Stage::Playing, "stored sign-in: back into the match as " + colour_ + " in room " + room_.substr(0, 8));
        return;
      }
      auto* lm = e.FindController<signin::LoginManager>();
      if (scene != signin::kSignInScene || !lm || lm->widgets().splashView->visible() || !Think(dt)) return;
      lm->widgets().numberField->Type(o_.number);
      lm->widgets().sendOtpButton->Press();
      To(Stage::WaitCode, "asked for a code for +91" + o_.number);
      return;
    }
    case Stage::WaitCode: {
      auto* lm = e.FindController<signin::LoginManager>();
      if (!lm || !lm->showLoginOtions || !lm->widgets().btnLogin->node().visible_in_tree()) return;
      std::string code = o_.readCode ? o_.readCode("+91" + o_.number) : "";
      // Without readCode the code stays empty and the bot waits in this stage.
      if (code.empty() || !Think(dt)) return;
      const auto& w = lm->widgets();
      w.nameField->Type(o_.name);
      // A press flips the toggle, so one that is already on is left alone.
      if (!w.tncToggle->is_on()) w.tncToggle->Press();
      w.otpField->Type(code);
      w.btnLogin->Press();
      To(Stage::WaitReferral, "typed the code from the text message");
      return;
    }
    case Stage::WaitReferral: {
      auto* lm = e.FindController<signin::LoginManager>();
      if (!lm || !lm->widgets().refView->visible_in_tree() || !Think(dt)) return;
      if (!o_.referral.empty()) {
        lm->widgets().refIdField->Type(o_.referral);
        lm->widgets().refSubmitButton->Press();
      } else {
        lm->widgets().refSkipButton->Press();
      }
      To(Stage::WaitLobby, "signed in");
      return;
    }
    case Stage::WaitLobby:
    case Stage::Lobby: {
      auto* mm = e.FindController<lobby::MainMenuScript>();
      if (scene != lobby::kMainMenuScene || !mm) return;
      const auto& w = mm->widgets();
      if (!w.menuScrollView->visible_in_tree()) return;
      if (w.retryView->visible_in_tree() || w.waitCanvas->visible_in_tree()) return;
      Dropdown* dd = o_.players == 2 ? w.amountDropdown_2p : w.amountDropdown_4p;
      const std::string want = std::to_string(o_.stake) + " chips";
      int index = -1;
      for (size_t i = 0; i < dd->options().size(); ++i)
        if (dd->options()[i] == want) index = static_cast<int>(i);
      if (index < 0 || !Think(dt)) return;
      // Choosing the stake uses up this thinking time; the play tap comes after another.
      if (dd->value() != index) {
        dd->Select(index);
        return;
      }
      // The chips shown must cover the stake before the tap.
      int chips = 0;
      // Text that isn't a number counts as 0 chips, so the bot goes on waiting until the label
      // shows enough.
      try {
        chips = std::stoi(w.depositText->text.empty() ? "0" : w.depositText->text);
      } catch (...) {
        chips = 0;
      }
      if (chips < o_.stake) return;
      // Reached once per thinking time, so that much is added on each pass. A delay of 1 s with
      // 0.15 s of thinking takes seven passes (1.05 s), and the eighth goes on to the tap.
      if (searches_ == 0 && lobby_wait_ < o_.tapDelaySeconds) {
        lobby_wait_ += o_.thinkSeconds;
        return;
      }
      // Checked on the way to a new tap: with maxSearches 3, the fourth arrival here ends in
      // Stuck.
      if (searches_ >= o_.maxSearches) {
        To(Stage::Stuck, "gave up after " + std::to_string(searches_) + " searches");
        return;
      }
      // On this path ended_at_tap_ keeps its huge start value, so the branch for an ended search
      // in Searching doesn't fire.
      if (o_.lobbyAction) {
        if (!o_.lobbyAction()) return;
        ++searches_;
        To(Stage::Searching, o_.lobbyActionWhat);
        return;
      }
      ++searches_;
      // Read before the press, so that a search ending at once still shows as a rise in the count.
      ended_at_tap_ = mm->searchesEnded();
      (o_.players == 2 ? w.twoPlayerButton : w.fourPlayerButton)->Press();
      To(Stage::Searching, "tapped " + std::to_string(o_.players) + " players at " + want);
      return;
    }
    case Stage::Searching: {
      if (scene == lobby::kLudoScene && LudoBot::Screen(app_)) {
        auto& ctx = match::Context(app_);
        colour_ = ctx.myPlayerInfo.assignedColor;
        room_ = ctx.gameRoomId;
        To(Stage::Playing, "match started as " + colour_ + " in room " + room_.substr(0, 8) + " (" +
                               std::to_string(ctx.howManyPlayers) + " seats)");
        return;
      }
      auto* mm = e.FindController<lobby::MainMenuScript>();
      if (scene != lobby::kMainMenuScene || !mm) return;
      // What the wait screen shows: the seats taken and the seat timer.
      int seated = 0;
      for (auto* name : mm->widgets().seatNames) seated += !name->text.empty();
      // Reports when the seat count changes, not on each frame; 12.6 s left is told as 13.
      if (mm->widgets().waitCanvas->visible_in_tree() && mm->shouldAnimateTimerImage.load() && seated > 0 &&
          seated != seen_seated_) {
        seen_seated_ = seated;
        if (o_.onStage)
          o_.onStage("wait screen: " + std::to_string(seated) + " of " + std::to_string(o_.players) + " seated, seat timer " +
                     std::to_string(static_cast<int>(mm->waitTime + 0.5f)) + " s left");
      }
      // A search that ended without a seat (its stake is given back) leaves the wait
      // screen with its exit button: the bot leaves it and searches again.
      if (mm->searchesEnded() > ended_at_tap_ && !mm->searchActive() && mm->widgets().waitCanvas->visible_in_tree() &&
          mm->widgets().exitButton->node().visible_in_tree() && !mm->widgets().retryView->visible_in_tree() &&
          Think(dt)) {
        ended_at_tap_ = mm->searchesEnded();
        // Forgotten so that the next wait screen reports its seats again, even with the same
        // count.
        seen_seated_ = -1;
        mm->widgets().exitButton->Press();
        To(Stage::Lobby, "search ended without a seat: stake given back, exit tapped");
        return;
      }
      if (mm->widgets().retryView->visible_in_tree() && Think(dt)) {
        seen_seated_ = -1;
        mm->widgets().retryButton->Press();
        To(Stage::Lobby, "alone when the seat timer ended: stake returned, retry view shown");
      }
      return;
    }
    case Stage::Playing: {
      if (!o_.playMatch) return;
      if (scene == lobby::kMainMenuScene) {
        ++matches_;
        To(Stage::Finished, "back in the lobby");
        return;
      }
      Node* done = e.Find("gameCompletedScreen");
      if (done && done->visible_in_tree()) {
        // The stage stays Playing, and the button is pressed again after each thinking time until
        // the lobby scene appears.
        if (!Think(dt)) return;
        if (Node* yes = e.Find("yesGameCompletedButton"))
          if (auto* b = yes->Get<Button>()) b->Press();
        return;
      }
      ludo_->Step(dt);
      return;
    }
    case Stage::Finished:
    case Stage::Stuck:
      return;
  }
}

}  // namespace kv::sim
