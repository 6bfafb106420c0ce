#pragma once
// LoginManager: the controller of the sign-in scene, the first screen of the app. It
// connects to the database and the authentication service, reuses a stored phone
// sign-in (straight on to the lobby), signs a stored guest out, and otherwise signs the
// user in with a ten-character Indian mobile number and a one-time code, or as a guest.
// A phone sign-in also takes the display name, the terms check box and an optional
// referral code. It shows the update prompt that conf/upgradeInfo_play asks for.
//
// Threading and lifetime: the authentication handlers run on the main thread and hold
// life(); the update-configuration read posts its value to the main thread with
// its Life's Post; the conf/tnc read assigns tncURL on a worker thread, under a lock, into a
// record it shares with this screen (it never touches the controller).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/auth/auth_client.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::signin {

inline constexpr const char* kSignInScene = "Login";
inline constexpr const char* kMainMenuScene = "Main Menu";
inline constexpr const char* kGuestName = "Guestpreet Kavrel";

// The referral code accepted at sign-in lives in the wallet's SignInHandOver (per App).

// Per App: where a stored sign-in goes. Empty: the lobby. The phone's wiring sets it to the
// way back into a match in play (match/match_return.h). It is called on the main thread
// with the signed-in user id, a poster that runs a function on the main thread while the
// sign-in screen lives, and `go`, which opens the scene it is given from there.
struct SignInRoute {
  std::function<void(App& app, const std::string& uid, std::function<void(std::function<void()>)> post,
                     std::function<void(const std::string& scene)> go)>
      afterStoredSignIn;
};

// Per App: how often the sign-in screen bound the wallet (diagnostics).
struct SignInCounters {
  int setupUserData = 0;
};

// The widgets of the sign-in scene (built by BuildSignInScene).
struct SignInWidgets {
  Button* btnLogin = nullptr;
  Button* loginAsGuestBtn = nullptr;
  Button* loginWithAppleButton = nullptr;
  Button* sendOtpButton = nullptr;
  Node* splashView = nullptr;
  Node* loginMaskImage = nullptr;
  TextInput* nameField = nullptr;
  TextInput* numberField = nullptr;
  TextInput* otpField = nullptr;
  Node* refView = nullptr;
  TextInput* refIdField = nullptr;
  Button* refSubmitButton = nullptr;
  Button* refSkipButton = nullptr;
  Node* upgradeView = nullptr;
  Button* upgradeButton = nullptr;
  Button* upgradeLaterButton = nullptr;
  Toggle* tncToggle = nullptr;
  Button* tncLinkButton = nullptr;
};

// Builds the scene's nodes under root and wires the controls to the controller's actions.
SignInWidgets BuildSignInScene(Engine& engine, Node& root);
// Registers the sign-in scene (nodes, the wallet object and LoginManager) with an engine.
void RegisterSignInScene(Engine& engine);

class LoginManager : public Controller {
 public:
  explicit LoginManager(SignInWidgets w) : w_(w) {}

  void OnCreated() override;
  void OnFirstFrame() override;
  void OnFrame() override;

  // ---- actions bound to the controls
  void OnNumberValueChanged(const std::string& text);
  void OnNameValueChanged();
  void OnOTPValueChanged();
  void ToggleChanged(bool value);
  void ViewTnC();
  void SendOTP();
  void LoginWithPhone();
  void LoginWithPhone(std::optional<auth::PhoneCredential> credential);
  void ShowRefInput();
  void SetRef();
  void SkipRef();
  void loginAsGuest();
  void updateApp();
  void updateLater();
  void ShowMainMenu();

  // ---- fields named as the screen names them
  db::DatabaseReference reference;
  auth::AuthClient* auth = nullptr;
  bool showLoginOtions = false;
  std::string phoneNumber;
  std::string userName;
  std::string otp;
  std::string verificationId;
  std::string updateURL;
  bool tncAccepted = false;
  std::string tncURL() const;
  int androidBuildNumber() const { return build_number_; }
  const SignInWidgets& widgets() const { return w_; }
  // How many times this App's sign-in screens asked the wallet for SetupUserData.
  int setupUserDataCalls() const;

 private:
  void StartSequence(int pass);
  void Connect();
  void ReadUpdateInfo();
  void ApplyUpdateRule(const nlohmann::json& value);
  void SetupUserData();
  void Toast(const std::string& text);
  void TrackEvent(const std::string& name);
  void ShowLoader();
  void HideLoader();

  SignInWidgets w_;
  int build_number_ = 40;
  struct Shared {
    std::mutex mu;
    std::string tncURL;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kv::signin
