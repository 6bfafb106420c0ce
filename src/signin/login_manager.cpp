/*
 * Builds the sign-in screen and takes a user from it to the next scene by a stored phone sign-in,
 * a number with a one-time code, or a guest account. Widget listeners copy field text into the
 * controller; its actions check those copies and call the authentication client, whose handlers
 * carry the flow on. Connecting has to come before the configuration reads and the stored-user
 * test, which depend on the handles it sets. Each scene change made here is preceded by a wallet
 * setup. The terms address is the one value shared with a worker thread, so it sits behind a
 * mutex.
 */
#include "signin/login_manager.h"

#include "platform/app.h"
#include "platform/assert.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::signin {

namespace {

using wallet::KvUserBalanceUtility;

}  // namespace

// Creates nodes and collects pointers to them, but attaches no listeners: RegisterSignInScene does
// that for the fields and buttons, and OnFirstFrame for the terms toggle.
SignInWidgets BuildSignInScene(Engine& engine, Node& root) {
  (void)engine;
  SignInWidgets w;
  Node& canvas = root.AddChild("LoginCanvas");
  Node& form = canvas.AddChild("LoginForm");
  // The 10 here and the 6 given to otpField match the exact lengths that SendOTP and
  // LoginWithPhone test for, so they must change together.
  w.numberField = &AddInput(form, "numberField", "Mobile number", 10);
  w.sendOtpButton = &AddButton(form, "sendOtpButton", "SEND OTP");
  w.nameField = &AddInput(form, "nameField", "Your name", 0);
  w.tncToggle = &AddToggle(form, "tncToggle");
  w.tncLinkButton = &AddButton(form, "tncLinkButton", "Terms and Conditions");
  w.otpField = &AddInput(form, "otpField", "OTP", 6);
  w.loginMaskImage = &AddPanel(form, "loginMaskImage", Color(0, 0, 0, 0.5f));
  w.btnLogin = &AddButton(form, "btnLogin", "LOGIN");
  w.loginAsGuestBtn = &AddButton(form, "loginAsGuestBtn", "PLAY AS GUEST");
  w.loginWithAppleButton = &AddButton(form, "loginWithAppleButton", "Sign in with Apple");

  w.refView = &canvas.AddChild("refView");
  w.refIdField = &AddInput(*w.refView, "refIdField", "Referral code", 0);
  w.refSubmitButton = &AddButton(*w.refView, "refSubmitButton", "SUBMIT");
  w.refSkipButton = &AddButton(*w.refView, "refSkipButton", "SKIP");
  // Opened by ShowRefInput when the profile update of a phone sign-in has answered.
  w.refView->SetVisible(false);

  w.upgradeView = &canvas.AddChild("upgradeView");
  w.upgradeButton = &AddButton(*w.upgradeView, "upgradeButton", "UPDATE");
  w.upgradeLaterButton = &AddButton(*w.upgradeView, "upgradeLaterButton", "LATER");
  // Stays hidden unless ApplyUpdateRule finds that this build is covered by the configured limit.
  w.upgradeView->SetVisible(false);

  // StartSequence hides the splash only when there is no stored user; for a stored phone user it
  // is left as it is until the scene changes.
  w.splashView = &AddPanel(canvas, "splashView");
  return w;
}

void RegisterSignInScene(Engine& engine) {
  engine.RegisterScene(kSignInScene, [](Engine& e, Node& root) {
    SignInWidgets w = BuildSignInScene(e, root);
    // The wallet joins the scene before the controller because SetupUserData asserts that an
    // instance is present.
    KvUserBalanceUtility::AddTo(e, &root);
    Node& host = root.AddChild("LoginManager");
    // The controller keeps its own copy of the pointer struct, so a widget added to w after this
    // call would not reach it. The listeners below hold lm by reference and rely on the controller
    // and the widgets sharing this root.
    LoginManager& lm = e.AddController<LoginManager>(host, w);
    // The text handlers reread their field instead of using the argument. phoneNumber, userName
    // and otp therefore stay empty until the first change event of their field.
    w.numberField->on_change.AddListener([&lm](const std::string& t) { lm.OnNumberValueChanged(t); });
    w.nameField->on_change.AddListener([&lm](const std::string&) { lm.OnNameValueChanged(); });
    w.otpField->on_change.AddListener([&lm](const std::string&) { lm.OnOTPValueChanged(); });
    w.sendOtpButton->on_click.AddListener([&lm] { lm.SendOTP(); });
    w.btnLogin->on_click.AddListener([&lm] { lm.LoginWithPhone(); });
    w.loginAsGuestBtn->on_click.AddListener([&lm] { lm.loginAsGuest(); });
    w.refSubmitButton->on_click.AddListener([&lm] { lm.SetRef(); });
    w.refSkipButton->on_click.AddListener([&lm] { lm.SkipRef(); });
    w.upgradeButton->on_click.AddListener([&lm] { lm.updateApp(); });
    w.upgradeLaterButton->on_click.AddListener([&lm] { lm.updateLater(); });
    w.tncLinkButton->on_click.AddListener([&lm] { lm.ViewTnC(); });
  });
}

// ---------------------------------------------------------------- helpers

void LoginManager::Toast(const std::string& text) { host::NativePluginManager::Instance(app()).ShowToast(text); }
void LoginManager::TrackEvent(const std::string& name) { services::Analytics::Of(app()).TrackEvent(name); }
void LoginManager::ShowLoader() { host::NativePluginManager::Instance(app()).ShowLoader(); }
void LoginManager::HideLoader() { host::NativePluginManager::Instance(app()).HideLoader(); }

void LoginManager::SetupUserData() {
  // Counts requests, not distinct sign-ins. Skipping the referral code adds two: one from SkipRef
  // and one from ShowMainMenu.
  ++app().State<SignInCounters>().setupUserData;
  auto* w = KvUserBalanceUtility::Instance(app());
  // RegisterSignInScene puts a wallet on the scene.
  KV_ASSERT(w, "the sign-in scene carries a wallet");
  if (w) w->SetupUserData();
}

int LoginManager::setupUserDataCalls() const { return app().State<SignInCounters>().setupUserData; }

// Returns a copy made under the lock, so a later write by the worker cannot change the caller's
// string. It is empty until the terms read has answered.
std::string LoginManager::tncURL() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->tncURL;
}

// ---------------------------------------------------------------- start

void LoginManager::OnCreated() {
  // A build_number setting overrides the default of 40; ApplyUpdateRule compares the configured
  // limits with this value.
  build_number_ = static_cast<int>(app().settings().GetInt("build_number", 40));
  host::NativePluginManager::Instance(app());  // made on the main thread before any worker uses it
}

void LoginManager::OnFirstFrame() {
  // Has to run first: it calls Connect, which sets the reference that the terms read below tests.
  StartSequence(0);
  // 4. the sign-in buttons start hidden (the frame loop shows them when they apply)
  w_.loginWithAppleButton->node().SetVisible(false);
  w_.btnLogin->node().SetVisible(false);
  w_.loginAsGuestBtn->node().SetVisible(false);
  // 5. the terms check box
  w_.tncToggle->on_change.AddListener([life = life(), this](bool v) {
    if (life.alive()) ToggleChanged(v);
  });
  // 6. the terms page address (worker continuation: assigns only)
  if (reference.Valid()) {
    // The captured shared_ptr keeps the record alive for an answer that arrives after the
    // controller is gone.
    reference.Child(schema::ConfPath(schema::conf::kTerms))
        .GetValue([shared = shared_](const db::Error& e, const db::DataSnapshot& s) {
          // An error or a value that is not text leaves the address as it was.
          if (e || !s.Value().is_string()) return;
          std::lock_guard<std::mutex> lock(shared->mu);
          shared->tncURL = s.Value().get<std::string>();
        });
  }
}

// Either service may be absent. A null auth makes SendOTP and LoginWithPhone show the generic
// error, and an invalid reference makes the configuration reads skip themselves.
void LoginManager::Connect() {
  auth = app().Find<auth::AuthClient>();
  if (auth) auth->ApplyToDatabase();
  if (auto* db = app().Find<db::Database>()) reference = db->Root();
  else Log("LoginManager: no database connection");
}

// pass bounds the recursion: pass 0 may sign a user out and start pass 1, which cannot start
// another. With that user gone, the second pass ends in the branch that reveals the form.
void LoginManager::StartSequence(int pass) {
  // 1. connect
  Connect();
  // 2. the update configuration, applied on the main thread
  ReadUpdateInfo();
  // 3. the stored sign-in
  std::optional<auth::AuthUser> user = auth ? auth->SignedInUser() : std::nullopt;
  // A missing auth client also yields no user, so the code after this branch can use auth without
  // testing it.
  if (!user) {
    w_.splashView->SetVisible(false);
    TrackEvent("loginPageView");
    return;
  }
  if (user->phone_number.size() >= 10) {
    SetupUserData();
    // Tests whether a route has been set. The delayed lambda captures a copy of the function, so
    // changing the state during the delay does not affect this run.
    if (auto& route = app().State<SignInRoute>().afterStoredSignIn) {
      After(0.05, [this, route, uid = user->uid] {
        route(
            app(), uid, [life = life()](std::function<void()> fn) { life.Post(std::move(fn)); },
            [this](const std::string& scene) {
              SetupUserData();
              engine().SwitchScene(scene);
            });
      });
      return;
    }
    After(0.05, [this] { ShowMainMenu(); });
    return;
  }
  // A guest, or a number too short: signed out, and the sequence runs again.
  auth->SignOut();
  if (pass < 1) StartSequence(pass + 1);
}

void LoginManager::ReadUpdateInfo() {
  if (!reference.Valid()) return;
  reference.Child(schema::ConfPath(schema::conf::kUpgradeInfo))
      .GetValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (e || !life.alive()) return;
        // The value is taken from the snapshot before posting, since s is only a reference
        // parameter of this callback. ApplyUpdateRule touches widgets and so must run on the main
        // thread.
        life.Post([this, value = s.Value()] { ApplyUpdateRule(value); });
      });
}

void LoginManager::ApplyUpdateRule(const nlohmann::json& value) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    Log("LoginManager: conf/upgradeInfo_play is not an object; ignored");
    return;
  }
  namespace upgrade = schema::upgrade;
  if (auto it = value.find(upgrade::kUrl); it != value.end() && it->is_string()) updateURL = it->get<std::string>();
  auto dep = value.contains(upgrade::kDepositBelow) ? WholeNumberOrText(value[upgrade::kDepositBelow]) : std::nullopt;
  auto force = value.contains(upgrade::kForceBelow) ? WholeNumberOrText(value[upgrade::kForceBelow]) : std::nullopt;
  // An absent key and an unusable value both leave an empty optional; testing contains again
  // limits the log to the second case.
  if (value.contains(upgrade::kDepositBelow) && !dep) Log("LoginManager: dep_below is not an integer; ignored");
  if (value.contains(upgrade::kForceBelow) && !force) Log("LoginManager: force_below is not an integer; ignored");
  // Both limits include the build they name: with build 40, a dep_below of 40 shows the prompt and
  // 39 does not. A force_below of 40 likewise takes away the LATER button.
  if (dep && *dep >= build_number_) w_.upgradeView->SetVisible(true);
  if (force && *force >= build_number_) w_.upgradeLaterButton->node().SetVisible(false);
}

void LoginManager::OnFrame() {
  // Nothing in this controller clears showLoginOtions, so once a code has been sent the login
  // button stays on offer.
  if (showLoginOtions) {
    w_.loginMaskImage->SetVisible(false);
    w_.btnLogin->node().SetVisible(true);
  }
  // The guest button is offered while the form is shown and no code has been sent.
  bool choosing = !w_.splashView->visible() && !showLoginOtions && !w_.refView->visible();
  // Compared first so that SetVisible is called only when the state changes, not on every frame.
  if (w_.loginAsGuestBtn->node().visible() != choosing) w_.loginAsGuestBtn->node().SetVisible(choosing);
}

// ---------------------------------------------------------------- actions

void LoginManager::OnNumberValueChanged(const std::string&) { phoneNumber = w_.numberField->text(); }
void LoginManager::OnNameValueChanged() { userName = w_.nameField->text(); }
void LoginManager::OnOTPValueChanged() { otp = w_.otpField->text(); }
void LoginManager::ToggleChanged(bool value) { tncAccepted = value; }
void LoginManager::ViewTnC() { engine().OpenBrowser(tncURL()); }
void LoginManager::ShowRefInput() { w_.refView->SetVisible(true); }
void LoginManager::updateApp() { engine().OpenBrowser(updateURL); }
void LoginManager::updateLater() { w_.upgradeView->SetVisible(false); }

// Only the length of the number is tested. The three handlers each check life before touching the
// controller, because the screen may be gone when the service answers.
void LoginManager::SendOTP() {
  if (phoneNumber.size() != 10) {
    Toast("Enter a valid mobile number");
    return;
  }
  TrackEvent("sendOtpTap");
  if (!auth) {
    Toast(KvUserBalanceUtility::ERROR_GENERIC);
    return;
  }
  ShowLoader();
  auto life = this->life();
  auth::PhoneCodeHandlers h;
  // The service can hand over a finished credential without a typed code. LoginWithPhone then
  // skips the code check but still asks for the name and the terms.
  h.on_verified = [life, this](const auth::PhoneCredential& c) {
    if (!life.alive()) return;
    HideLoader();
    LoginWithPhone(c);
  };
  h.on_failed = [life, this](const std::string& error) {
    if (!life.alive()) return;
    HideLoader();
    Toast(KvUserBalanceUtility::ERROR_GENERIC);
    Log("verification failed: " + error);
  };
  h.on_code_sent = [life, this](const std::string& id) {
    if (!life.alive()) return;
    HideLoader();
    // LoginWithPhone pairs this id with the typed code; a further send overwrites it.
    verificationId = id;
    showLoginOtions = true;
    TrackEvent("sendOtpSuccess");
    Toast("OTP Sent successfully");
  };
  // Ten characters plus the prefix make a thirteen-character number.
  auth->SendPhoneCode("+91" + phoneNumber, 30, std::move(h));
}

void LoginManager::LoginWithPhone() { LoginWithPhone(std::nullopt); }

// Checks run in a fixed order and the first failure shows its message and stops, so the user sees
// one problem at a time. No request is sent until all of them pass.
void LoginManager::LoginWithPhone(std::optional<auth::PhoneCredential> credential) {
  if (phoneNumber.size() != 10) {
    Toast("Please enter a valid mobile number");
    return;
  }
  if (userName.empty()) {
    Toast("Please enter a valid name");
    return;
  }
  if (!credential && otp.size() != 6) {
    Toast("Please enter a valid OTP");
    return;
  }
  if (!tncAccepted) {
    Toast("Please accept the Terms and Conditions");
    return;
  }
  if (!auth) {
    Toast(KvUserBalanceUtility::ERROR_GENERIC);
    return;
  }
  auth::PhoneCredential c = credential ? *credential : auth->CredentialFor(verificationId, otp);
  ShowLoader();
  auto life = this->life();
  auth->SignInWithCode(c, [life, this](const auth::AuthOutcome& t) {
    if (!life.alive()) return;
    if (t.failed) {
      HideLoader();
      Toast(KvUserBalanceUtility::ERROR_GENERIC);
      Log("SignInWithCode encountered an error: " + t.error);
      return;
    }
    std::string avatar = app().settings().GetString("default_avatar_url");
    // userName is read when the sign-in answers, not when the button is tapped, so an edit made in
    // between is the name that gets stored.
    auth->UpdateProfile(userName, avatar, [life, this](const auth::AuthOutcome& u) {
      if (!life.alive()) return;
      HideLoader();
      TrackEvent("phone_profile_update_success");
      // The account is already signed in here, so the flow moves on to the referral step whatever
      // the profile update returned.
      ShowRefInput();
      if (u.cancelled) Log("UpdateUserProfileAsync was canceled.");
      if (u.failed) Log("UpdateUserProfileAsync encountered an error: " + u.error);
    });
  });
}

// Chains two requests, guest sign-in and then profile update. Unlike the phone path, it leaves the
// screen only if both succeed.
void LoginManager::loginAsGuest() {
  w_.loginAsGuestBtn->interactable = false;
  TrackEvent("guest_login_tap");
  if (!auth) return;
  auto life = this->life();
  auth->SignInAsGuest([life, this](const auth::AuthOutcome& t) {
    if (!life.alive()) return;
    if (t.cancelled) {
      Log("SignInAsGuest was canceled.");
      return;
    }
    if (t.failed) {
      Log("SignInAsGuest encountered an error: " + t.error);
      return;
    }
    std::string avatar = app().settings().GetString("default_avatar_url");
    auth->UpdateProfile(kGuestName, avatar, [life, this](const auth::AuthOutcome& u) {
      if (!life.alive()) return;
      if (u.cancelled) {
        Log("UpdateUserProfileAsync was canceled.");
        return;
      }
      if (u.failed) {
        Log("UpdateUserProfileAsync encountered an error: " + u.error);
        return;
      }
      TrackEvent("guest_login_success");
      SetupUserData();
      engine().SwitchScene(kMainMenuScene);
    });
  });
}

void LoginManager::SetRef() {
  const std::string code = w_.refIdField->text();
  // Exactly ten characters are required; otherwise the view stays open, and the user can correct
  // the code or skip.
  if (code.size() == 10) {
    TrackEvent("EnterRefTap");
    ShowLoader();
    // Kept in per-App state because the controller does not outlast the scene, and stored before
    // the wallet setup and the scene change so that it is in place for both.
    app().State<wallet::SignInHandOver>().enteredRefId = code;
    HideLoader();
    SetupUserData();
    After(0.05, [this] { ShowMainMenu(); });
  } else {
    TrackEvent("wrongRefTap");
    Toast("Please enter a valid referral code");
  }
}

void LoginManager::SkipRef() {
  TrackEvent("skipRefTap");
  SetupUserData();
  After(0.05, [this] { ShowMainMenu(); });
}

void LoginManager::ShowMainMenu() {
  SetupUserData();
  engine().SwitchScene(kMainMenuScene);
}

}  // namespace kv::signin
