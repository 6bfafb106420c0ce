/*
 * Runs one visit to the wheel screen. Two reads on entry supply the price, the score and the
 * commitment, and the spin button appears once the score covers the price and a commitment is
 * held. A tap then files a request and listens to that same record. Its answer has to pass
 * verification before any prize, slot or score is taken from it, after which the frame callback
 * turns the wheel and schedules the result. Winners go on to enter a number and submit it. The
 * `spinning` flag ties this together: once set, late reads can no longer change the buttons or the
 * slot order.
 */
#include "lobby/spin_script.h"

#include <algorithm>
#include <cmath>

#include "lobby/main_menu_script.h"
#include "match/flow/score.h"
#include "platform/app.h"
#include "platform/engine/widgets.h"
#include "platform/http/session.h"
#include "platform/schema.h"
#include "spin/draw.h"
#include "spin/wheel.h"

namespace kv::lobby {

namespace {

namespace rq = schema::spin_req;
const Color kSlotWhite{255 / 255.0f, 255 / 255.0f, 255 / 255.0f, 1};
const Color kSlotGreen{14 / 255.0f, 114 / 255.0f, 24 / 255.0f, 1};

// The easing of the spin: fast at first, slowing to a stop.
double Curve(double t) {
  // Clamping keeps the result within 0 to 1 for any input. Halfway through the time, t = 0.5 gives
  // 1 - 0.125 = 0.875, so most of the turning is over early.
  t = std::clamp(t, 0.0, 1.0);
  return 1 - std::pow(1 - t, 3);
}

}  // namespace

SpinWidgets BuildSpinScene(Node& root) {
  SpinWidgets w;
  Node& canvas = root.AddChild("SpinCanvas");
  w.wheel = &canvas.AddChild("wheel");
  for (int i = 0; i < spin::kSlots; ++i) {
    Label& l = AddLabel(*w.wheel, "slot" + std::to_string(i));
    // Labels sit on the wheel node and turn with it; slot 3 is placed at 3 x 30 = 90 degrees.
    l.node().SetLocalRotationZ(static_cast<float>(i) * spin::kAnglePerItem);
    w.spinLabelArray.push_back(&l);
  }
  w.spinButton = &AddButton(canvas, "spinButton", "SPIN");
  w.howToScoreButton = &AddButton(canvas, "howToScoreButton", "HOW TO SCORE");
  w.minScoreInfoLabel = &AddLabel(canvas, "minScoreInfoLabel");
  w.backButton = &AddButton(canvas, "backButton", "BACK");
  w.scoreInfoView = &AddView(canvas, "scoreInfoView");
  w.winView = &AddView(canvas, "winView");
  w.winMessageLabel = &AddLabel(*w.winView, "winMessageLabel");
  w.mobNoLabel = &AddLabel(*w.winView, "mobNoLabel");
  w.mobileNumberButton = &AddButton(*w.winView, "mobileNumberButton", "MOBILE NUMBER");
  w.submitButton = &AddButton(*w.winView, "submitButton", "SUBMIT");
  w.errorLabel = &AddLabel(canvas, "errorLabel", "Enter a ten-digit mobile number");
  w.tryAgainView = &AddView(canvas, "tryAgainView");
  w.confirmationView = &AddView(canvas, "confirmationView");
  // Hiding winView also hides the labels and buttons built under it, so the number entry stays out
  // of reach until a win is shown.
  for (Node* v : {w.scoreInfoView, w.winView, w.tryAgainView, w.confirmationView, &w.errorLabel->node()})
    v->SetVisible(false);
  return w;
}

void RegisterSpinScene(Engine& engine) {
  engine.RegisterScene(kSpinScene, [](Engine& e, Node& root) {
    SpinWidgets w = BuildSpinScene(root);
    SpinScript& s = e.AddController<SpinScript>(root.AddChild("SpinScript"), w);
    w.spinButton->on_click.AddListener([&s] { s.SpinWheel(); });
    w.howToScoreButton->on_click.AddListener([&s] { s.showScoreInfoView(); });
    w.mobileNumberButton->on_click.AddListener([&s] { s.openKeyboard(); });
    w.submitButton->on_click.AddListener([&s] { s.SubmitMobAction(); });
    w.backButton->on_click.AddListener([&s] { s.ExitSpinScene(); });
  });
}

// An empty string stands for both no session and a signed-out one; callers test for it before
// building a path with it.
std::string SpinScript::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

// The button stays hidden until data arrives. The two reads may finish in either order: each
// stores its part and calls ApplyScore, so whichever comes last settles what is shown. The lobby's
// price serves until the table read brings one.
void SpinScript::OnCreated() {
  mobileNumber = "";
  scoreReqdToSpin = app().State<LobbyShared>().scoreReqdToSpin;
  w_.spinButton->node().SetVisible(false);
  LabelSlots();
  auto* database = app().Find<db::Database>();
  std::string uid = Uid();
  if (!database || uid.empty()) return;
  // The spin's tables and the user's spin score and commitment, as the server keeps them.
  database->Ref(schema::ConfPath(schema::conf::kSpinTables))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        // The value is moved into the posted closure as its own JSON, so the closure doesn't
        // depend on the snapshot reference once this callback has returned.
        if (e || !life.alive()) return;
        life.Post([this, v = s.Value()] {
          if (auto t = spin::TablesFromJson(v)) denominations_ = t->denominations;
          if (v.is_object() && v.contains("cost") && v["cost"].is_number()) scoreReqdToSpin = v["cost"].get<double>();
          LabelSlots();
          ApplyScore();
        });
      });
  database->Ref(schema::UserMember(uid, schema::user::kServerKept))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (e || !life.alive()) return;
        life.Post([this, v = s.Value()] {
          if (v.is_object()) {
            auto sc = v.find(std::string(schema::user_sv::kSpinScore));
            if (sc != v.end() && sc->is_number()) playerScore = sc->get<double>();
            auto h = v.find(std::string(schema::user_sv::kSpinCommitment));
            if (h != v.end() && h->is_string()) commitment_ = h->get<std::string>();
          }
          ApplyScore();
        });
      });
}

// With a score of 80 against a price of 100, the button is hidden and the hint names the missing
// price. The early return matters when a read completes after the tap: without it the button could
// reappear in the middle of a spin.
void SpinScript::ApplyScore() {
  if (spinning) return;
  bool can = playerScore >= scoreReqdToSpin && !commitment_.empty();
  w_.spinButton->node().SetVisible(can);
  w_.howToScoreButton->node().SetVisible(!can);
  w_.minScoreInfoLabel->node().SetVisible(!can);
  if (!can) w_.minScoreInfoLabel->text = "You need a min score of " + match::flow::ShortNumber(scoreReqdToSpin) + " to spin";
}

void SpinScript::LabelSlots() {
  // Once a spin is under way a filled list is kept, so a late table read only redraws it.
  // Replacing it then would put amounts on the wheel that don't match the published slot.
  if (spinValueList.empty() || !spinning) {
    // Until a spin is drawn the slots show the amounts in table order; the drawn spin
    // lays them out as published.
    spinValueList = denominations_;
    while (spinValueList.size() < static_cast<size_t>(spin::kSlots)) spinValueList.push_back(0);
  }
  for (size_t i = 0; i < w_.spinLabelArray.size(); ++i) {
    int v = i < spinValueList.size() ? spinValueList[i] : 0;
    w_.spinLabelArray[i]->text = spin::SlotLabel(v);
    w_.spinLabelArray[i]->color = v <= 0 ? kSlotWhite : kSlotGreen;
  }
}

// Needs a signed-in user and a commitment already read. `spinning` is set before the request is
// written, so a second tap cannot file another one.
void SpinScript::SpinWheel() {
  if (spinning) return;
  auto* database = app().Find<db::Database>();
  std::string uid = Uid();
  if (!database || uid.empty() || commitment_.empty()) return;
  spinning = true;
  payoutValue = 0;
  w_.spinButton->node().SetVisible(false);
  std::string client = spin::NewSeed().substr(0, 16);
  request_ = database->Ref(schema::QueuePath(uid, schema::queue::kSpin)).Push();
  request_.SetValue(nlohmann::json{{std::string(rq::kClientSeed), client}, {std::string(rq::kCommitment), commitment_}});
  // The record first holds just the two request fields; such snapshots are skipped until a status
  // field appears.
  request_handle_ = request_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (!life.alive() || e) return;
    nlohmann::json v = s.Value();
    if (v.is_object() && v.contains(schema::req::kStatus)) Answered(v);
  });
}

void SpinScript::Answered(const nlohmann::json& record) {
  // The listener comes off before anything else, so later changes to the record cannot start the
  // wheel again. A zero handle means none is attached.
  if (request_handle_) {
    request_.RemoveListener(request_handle_);
    request_handle_ = 0;
  }
  if (record[schema::req::kStatus] != 1) {
    w_.errorLabel->text = "The spin was refused";
    w_.errorLabel->node().SetVisible(true);
    return;
  }
  auto published = spin::FromJson(record.value(std::string(rq::kDraw), nlohmann::json()));
  // The draw must parse, carry the very commitment sent with the request, and pass Verify. Prize,
  // score and slots are assigned only below this test, so a rejected draw leaves them untouched
  // and the wheel still.
  if (!published || published->commitment != commitment_ || !spin::Verify(*published).ok) {
    Log("the spin could not be verified");
    w_.errorLabel->text = "the spin could not be verified";
    w_.errorLabel->node().SetVisible(true);
    return;
  }
  verified = true;
  payoutValue = published->prize;
  // A record without the new score keeps the present one.
  playerScore = record.value(std::string(rq::kScoreAfter), playerScore);
  spinValueList = published->slots;
  itemNumber = published->slot;
  jitter_ = published->jitter;
  // Must follow the assignment of spinValueList and come before the turn, so the labels already
  // match the slot the wheel is heading for.
  LabelSlots();
  SpinWithAmount();
}

// Only sets up the turn; OnFrame carries it out. The angle is added to the wheel's current
// rotation, which is captured here because each later frame overwrites it.
void SpinScript::SpinWithAmount() {
  anglePerItem = spin::kAnglePerItem;
  randomTime = spin::kFullTurns;
  start_angle_ = w_.wheel->local_rotation_z();
  turn_angle_ = spin::TurnAngle(itemNumber, jitter_);
  turn_elapsed_ = 0;
  turning_ = true;
}

void SpinScript::OnFrame() {
  if (turning_) {
    // Three seconds per full turn: 5 turns take 15 s. At 7.5 s the wheel has covered 0.875 of its
    // angle.
    const double duration = randomTime * 3.0;
    turn_elapsed_ += engine().frame_time();
    if (turn_elapsed_ < duration) {
      w_.wheel->SetLocalRotationZ(static_cast<float>(start_angle_ + turn_angle_ * Curve(turn_elapsed_ / duration)));
    } else {
      // The last frame usually overshoots the duration, so the exact final angle is set here.
      // Clearing turning_ in the same step means the result is scheduled once.
      w_.wheel->SetLocalRotationZ(static_cast<float>(start_angle_ + turn_angle_));
      turning_ = false;
      engine().After(this, 1.0, [this] { ShowResult(); });
    }
  }
  // The keyboard is polled, not awaited. Either outcome drops it, so one entry is handled once; a
  // wrong length shows the error and leaves any earlier accepted number in place.
  if (keyboard_ && keyboard_->status == Keyboard::Status::Done) {
    if (keyboard_->text.size() == 10) {
      w_.errorLabel->node().SetVisible(false);
      mobileNumber = keyboard_->text;
      keyboard_->text.clear();
      w_.mobNoLabel->text = mobileNumber;
    } else {
      w_.errorLabel->node().SetVisible(true);
    }
    keyboard_.reset();
  }
}

void SpinScript::ShowResult() {
  // A prize of zero or less counts as no win and never reaches the number entry.
  if (payoutValue <= 0) {
    w_.tryAgainView->SetVisible(true);
    return;
  }
  w_.winMessageLabel->text = "You have won Rs. " + std::to_string(payoutValue) + " cash.";
  w_.winView->SetVisible(true);
}

void SpinScript::openKeyboard() { keyboard_ = engine().ShowKeyboard("", KeyboardLayout::Phone); }

void SpinScript::SubmitMobAction() {
  if (submit) return;
  if (mobileNumber.size() != 10) {
    w_.errorLabel->node().SetVisible(true);
    submit = false;
    return;
  }
  w_.errorLabel->node().SetVisible(false);
  // Set only after the length test, so a user with a wrong number can try again, and before the
  // write, so a double tap files one record.
  submit = true;
  auto* database = app().Find<db::Database>();
  if (!database) return;
  // The prize is part of the path: a win of 50 goes under the key "50", with a fresh child for
  // each winner.
  auto rec = database->Ref(schema::Path({schema::kSpinWinners, std::to_string(payoutValue)})).Push();
  rec.SetValue(nlohmann::json{{"u", Uid()}, {"n", mobileNumber}, {"t", db::ServerTimestamp()}},
               [life = life(), this](const db::Error&) {
                 if (!life.alive()) return;
                 life.Post([this] { w_.confirmationView->SetVisible(true); });
               });
}

void SpinScript::showScoreInfoView() { w_.scoreInfoView->SetVisible(true); }
void SpinScript::hideScoreInfoView() { w_.scoreInfoView->SetVisible(false); }
void SpinScript::ExitSpinScene() { engine().SwitchScene(kMainMenuScene); }

}  // namespace kv::lobby
