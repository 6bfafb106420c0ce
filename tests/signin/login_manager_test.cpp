// The sign-in screen: stored sign-ins, the phone form with its checks and toasts in order,
// auto-verification, the referral step, the guest button and the update rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "signin/login_manager.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::signin {
namespace {

using wallet::KvUserBalanceUtility;

// Runs the sign-in scene in a simulated world with one phone app, a store and an auth service
// whose inbox holds the codes it sends. The members are built in the order they stand, and each
// later one is made from world, so that order must stay. A test prepares stored state, opens the
// scene, works widgets or fields through lm(), and runs world until the awaited result shows in
// toasts, events or the current scene.
struct SignInWorld {
  WorldOptions Options() {
    WorldOptions o;
    o.frame_dt = 0.02;
    return o;
  }
  World world{Options()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  auth::WorldAuth auth = auth::AttachAuth(world, nlohmann::json{{"auth_token_key", "signin-test-key-0123"}});
  App& app = world.AddApp("phone");
  db::Database admin = db::ConnectAdmin(world, *store);

  SignInWorld() {
    db::ConnectApp(app, *store);
    auth::AuthClient::Install(app, auth.service);
    RegisterSignInScene(app.engine());
    // The main menu holds just a KvUserBalanceUtility, enough to see that the lobby was reached
    // and which phone number it got.
    app.engine().RegisterScene(kMainMenuScene, [](Engine& e, Node& root) { KvUserBalanceUtility::AddTo(e, &root); });
    admin.Ref(schema::ConfPath(schema::conf::kTerms)).SetValue("https://terms.example");
    world.RunFor(0.05);
  }
  auth::AuthClient& client() { return app.Get<auth::AuthClient>(); }
  // Runs five frames of 0.02 s after the switch, so the screen's start-up work is done before a
  // test looks. A test that needs the first frame switches the scene itself.
  void Launch() {
    app.engine().SwitchSceneNow(kSignInScene);
    world.RunFor(0.1);
  }
  // Looks the controller up on each call, since it belongs to the current scene. Throwing makes a
  // missing screen fail the test instead of dereferencing null.
  LoginManager& lm() {
    auto* p = app.engine().FindController<LoginManager>();
    if (!p) throw std::runtime_error("no sign-in screen");
    return *p;
  }
  std::vector<std::string> Toasts() { return host::NativePluginManager::Instance(app).host()->Toasts(); }
  std::string LastToast() {
    auto t = Toasts();
    return t.empty() ? "" : t.back();
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (auto& e : services::Analytics::Of(app).Events()) out.push_back(e.name);
    return out;
  }
  // Signs in through the client alone (a sign-in stored by an earlier run).
  void SignInDirectly(bool phone) {
    bool done = false;
    if (phone) {
      // The callbacks write to locals by reference, so each request is awaited before the next
      // step: CredentialFor needs the id that on_code_sent delivers.
      std::string vid;
      auth::PhoneCodeHandlers h;
      h.on_code_sent = [&](const std::string& id) { vid = id; };
      client().SendPhoneCode("+919800000042", 30, h);
      world.RunUntil([&] { return !vid.empty(); }, 5);
      client().SignInWithCode(client().CredentialFor(vid, auth.inbox->LastCode("+919800000042")),
                                         [&](const auth::AuthOutcome&) { done = true; });
    } else {
      client().SignInAsGuest([&](const auth::AuthOutcome&) { done = true; });
    }
    world.RunUntil([&] { return done; }, 5);
  }
  // Puts a new client on the same app and service, like a fresh start of the app. A user it still
  // knows must come from the stored session.
  void Restart() { auth::AuthClient::Install(app, auth.service); }
};

TEST(LoginManager, StoredGuestIsSignedOutAtStart) {
  SignInWorld w;
  w.SignInDirectly(false);
  ASSERT_TRUE(w.client().SignedInUser());
  w.Restart();
  ASSERT_TRUE(w.client().SignedInUser()) << "the guest sign-in was stored";
  w.Launch();
  EXPECT_FALSE(w.client().SignedInUser());
  // The stored file must go too, or the next start would bring the guest back.
  EXPECT_FALSE(std::filesystem::exists(w.client().StoredSessionPath()));
  EXPECT_FALSE(w.lm().widgets().splashView->visible());
  EXPECT_EQ(services::Analytics::Of(w.app).Count("loginPageView"), 1);
  EXPECT_EQ(w.app.engine().CurrentScene(), kSignInScene);
  EXPECT_FALSE(w.lm().widgets().btnLogin->node().visible());
  EXPECT_FALSE(w.lm().widgets().loginWithAppleButton->node().visible());
  EXPECT_EQ(w.lm().tncURL(), "https://terms.example");
}

TEST(LoginManager, StoredPhoneUserGoesStraightToTheLobby) {
  SignInWorld w;
  w.SignInDirectly(true);
  w.Restart();
  // Launch would run 0.1 s. A single frame catches the screen when it has decided to leave but the
  // delayed scene change has not happened yet.
  w.app.engine().SwitchSceneNow(kSignInScene);
  w.world.Step(0.02);
  EXPECT_TRUE(w.lm().widgets().splashView->visible()) << "the splash stays while leaving";
  EXPECT_FALSE(w.lm().widgets().loginAsGuestBtn->node().visible());
  EXPECT_EQ(w.lm().setupUserDataCalls(), 1);
  w.world.RunFor(0.2);
  EXPECT_EQ(w.app.engine().CurrentScene(), kMainMenuScene);
  // The counter is kept in the app's state, so it can be read after the sign-in scene is gone.
  EXPECT_EQ(w.app.State<SignInCounters>().setupUserData, 2) << "before the delay and inside ShowMainMenu";
  EXPECT_EQ(services::Analytics::Of(w.app).Count("loginPageView"), 0);
  auto* wal = KvUserBalanceUtility::Instance(w.app);
  ASSERT_NE(wal, nullptr);
  EXPECT_EQ(wal->userPhone, "+919800000042");
}

TEST(LoginManager, PhoneFormChecksInOrderThenSignsInAndTakesTheReferralCode) {
  SignInWorld w;
  w.Launch();
  auto& lm = w.lm();
  const auto& ui = lm.widgets();
  // Nine digits, one short: the press ends in a toast, and the inbox stays empty.
  ui.numberField->Type("980000001");
  ui.sendOtpButton->Press();
  EXPECT_EQ(w.LastToast(), "Enter a valid mobile number");
  EXPECT_EQ(w.auth.inbox->Count("+91980000001"), 0u);

  // Each check of LoginWithPhone in its order: the first failing one speaks.
  struct Case {
    std::string number, name, otp;
    bool tnc;
    std::string toast;
  };
  // Each row passes one check more than the row before and still fails all later ones, so the
  // toast shows which check came first. The first row fails all four.
  const std::vector<Case> cases = {
      {"98000", "", "", false, "Please enter a valid mobile number"},
      {"9800000001", "", "", false, "Please enter a valid name"},
      {"9800000001", "Asha Rao", "123", false, "Please enter a valid OTP"},
      {"9800000001", "Asha Rao", "123456", false, "Please accept the Terms and Conditions"},
  };
  for (const auto& c : cases) {
    // The fields are set directly, past the widgets. The last row leaves tncAccepted false, so the
    // single toggle press further down turns it on.
    lm.phoneNumber = c.number;
    lm.userName = c.name;
    lm.otp = c.otp;
    lm.tncAccepted = c.tnc;
    lm.LoginWithPhone();
    EXPECT_EQ(w.LastToast(), c.toast) << c.number << "/" << c.name << "/" << c.otp;
  }

  ui.numberField->Type("9800000001");
  ui.sendOtpButton->Press();
  ASSERT_TRUE(w.world.RunUntil([&] { return lm.showLoginOtions; }, 5));
  EXPECT_EQ(w.LastToast(), "OTP Sent successfully");
  // One more frame lets the views follow the flag that ended the wait.
  w.world.Step(0.02);
  EXPECT_FALSE(ui.loginMaskImage->visible());
  EXPECT_TRUE(ui.btnLogin->node().visible());
  ui.nameField->Type("Asha Rao");
  ui.tncToggle->Press();
  EXPECT_TRUE(lm.tncAccepted);
  // A wrong code: generic failure, still on the form.
  std::string code = w.auth.inbox->LastCode("+919800000001");
  // If the code sent happens to be 000000, 111111 is typed instead, so the entry is wrong whatever
  // the service picked.
  ui.otpField->Type(code == "000000" ? "111111" : "000000");
  ui.btnLogin->Press();
  ASSERT_TRUE(w.world.RunUntil([&] { return w.LastToast() == KvUserBalanceUtility::ERROR_GENERIC; }, 5));
  EXPECT_TRUE(w.app.engine().LogContains("SignInWithCode encountered an error: "));
  ui.otpField->Type(code);
  ui.btnLogin->Press();
  ASSERT_TRUE(w.world.RunUntil([&] { return ui.refView->visible(); }, 5));
  auto user = w.client().SignedInUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->display_name, "Asha Rao");
  // This alone would also hold if the setting and the photo were both empty, hence the next check.
  EXPECT_EQ(user->photo_url, w.app.settings().GetString("default_avatar_url"));
  EXPECT_FALSE(user->photo_url.empty());

  ui.refIdField->Type("12345");
  ui.refSubmitButton->Press();
  EXPECT_EQ(w.LastToast(), "Please enter a valid referral code");
  ui.refIdField->Type("9811111111");
  ui.refSubmitButton->Press();
  EXPECT_EQ(w.app.State<wallet::SignInHandOver>().enteredRefId, "9811111111");
  ASSERT_TRUE(w.world.RunUntil([&] { return w.app.engine().CurrentScene() == kMainMenuScene; }, 2));
  // The whole list is compared, so an extra or misplaced event fails. sendOtpTap stands once
  // although the button was pressed twice: the press with nine digits logs nothing, and neither
  // does the wrong code.
  const std::vector<std::string> want = {"loginPageView", "sendOtpTap", "sendOtpSuccess", "phone_profile_update_success",
                                         "wrongRefTap", "EnterRefTap"};
  EXPECT_EQ(w.Events(), want);
}

// The screen checks only the length and sends the number with the country code; the
// service refuses what is not ten digits, and the screen reports the failure.
TEST(LoginManager, TenCharactersThatAreNotDigitsAreSentAndRefusedByTheService) {
  SignInWorld w;
  w.Launch();
  w.lm().widgets().numberField->Type("abcdefghij");
  w.lm().widgets().sendOtpButton->Press();
  ASSERT_TRUE(w.world.RunUntil([&] { return w.LastToast() == KvUserBalanceUtility::ERROR_GENERIC; }, 5));
  // One request shows that the screen's length check let the ten letters through.
  EXPECT_EQ(w.client().verify_requests(), 1);
  EXPECT_EQ(w.auth.inbox->Count("+91abcdefghij"), 0u);
  EXPECT_FALSE(w.lm().showLoginOtions);
}

TEST(LoginManager, AutoVerificationStillNeedsNameAndTerms) {
  SignInWorld w;
  w.client().auto_reader = [inbox = w.auth.inbox](const std::string& p) { return inbox->LastCode(p); };
  w.Launch();
  auto& lm = w.lm();
  lm.widgets().numberField->Type("9800000002");
  lm.widgets().sendOtpButton->Press();
  // The code arrives by itself while the name is still empty, so the name check answers and nobody
  // is signed in.
  ASSERT_TRUE(w.world.RunUntil([&] { return w.LastToast() == "Please enter a valid name"; }, 5));
  EXPECT_FALSE(w.client().SignedInUser());
  // The button form needs the code typed.
  lm.widgets().nameField->Type("Bilal");
  lm.widgets().tncToggle->Press();
  lm.widgets().btnLogin->Press();
  EXPECT_EQ(w.LastToast(), "Please enter a valid OTP");
  // With name and terms filled before the code arrives, auto-verification signs in.
  w.world.RunFor(31);  // the resend pause of the service
  lm.widgets().sendOtpButton->Press();
  // No code was typed and btnLogin was not pressed again, so the referral view can appear only
  // through the automatic path.
  ASSERT_TRUE(w.world.RunUntil([&] { return lm.widgets().refView->visible(); }, 5));
  EXPECT_EQ(w.client().PhoneNumber(), "+919800000002");
  lm.widgets().refSkipButton->Press();
  ASSERT_TRUE(w.world.RunUntil([&] { return w.app.engine().CurrentScene() == kMainMenuScene; }, 2));
  EXPECT_EQ(services::Analytics::Of(w.app).Count("skipRefTap"), 1);
}

TEST(LoginManager, GuestButtonWorksOnce) {
  SignInWorld w;
  w.Launch();
  auto* guest = w.lm().widgets().loginAsGuestBtn;
  ASSERT_TRUE(guest->node().visible_in_tree()) << "offered while choosing";
  EXPECT_TRUE(guest->Press());
  // The button is switched off by the press itself, before the sign-in finishes. A double tap
  // therefore starts one guest sign-in and logs one tap.
  EXPECT_FALSE(guest->interactable);
  EXPECT_FALSE(guest->Press());
  EXPECT_EQ(services::Analytics::Of(w.app).Count("guest_login_tap"), 1);
  ASSERT_TRUE(w.world.RunUntil([&] { return w.app.engine().CurrentScene() == kMainMenuScene; }, 5));
  auto u = w.client().SignedInUser();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->guest);
  EXPECT_EQ(u->display_name, kGuestName);
  EXPECT_EQ(u->phone_number, "");
  EXPECT_EQ(services::Analytics::Of(w.app).Count("guest_login_success"), 1);
}

TEST(LoginManager, UpdateRule) {
  struct Case {
    nlohmann::json info;
    bool prompt, later;
  };
  // The rows pin the limit between 39 and 40: dep_below 40 prompts and 39 does not, while
  // force_below 40 takes the later button away and 39 leaves it. Text that is not a number, a
  // value that is not an object, and null must all end without a prompt.
  const std::vector<Case> cases = {
      {{{"dep_below", "40"}, {"force_below", "40"}, {"url", "https://store/x"}}, true, false},
      {{{"dep_below", "41"}, {"force_below", "39"}, {"url", "https://store/x"}}, true, true},
      {{{"dep_below", "39"}, {"force_below", "0"}, {"url", "https://store/x"}}, false, true},
      {{{"dep_below", "abc"}, {"force_below", "40x"}}, false, true},
      {nlohmann::json("not an object"), false, true},
      {nullptr, false, true},
  };
  for (const auto& c : cases) {
    // A new world for each row keeps the configuration and the list of opened pages from carrying
    // over.
    SignInWorld w;
    w.admin.Ref(schema::ConfPath(schema::conf::kUpgradeInfo)).SetValue(c.info);
    w.world.RunFor(0.05);
    w.Launch();
    EXPECT_EQ(w.lm().widgets().upgradeView->visible(), c.prompt) << c.info.dump();
    EXPECT_EQ(w.lm().widgets().upgradeLaterButton->node().visible(), c.later) << c.info.dump();
    if (c.prompt) {
      w.lm().widgets().upgradeButton->Press();
      // Calling back() on an empty list is undefined, so the test stops here if the button opened
      // nothing.
      ASSERT_FALSE(w.app.engine().BrowserUrls().empty());
      EXPECT_EQ(w.app.engine().BrowserUrls().back(), "https://store/x");
    }
  }
}

}  // namespace
}  // namespace kv::signin
