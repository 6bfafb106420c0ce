#pragma once
// The host plugin: the Android side of the app that draws the native loading indicator,
// shows toasts, owns the clipboard, the native log, the on-screen keyboard, the payment
// checkout, the app-update flow and the rooted-device check. One per App, installed as a
// service (app.Provide<HostPlugin>) on first use of the bridge.
//
// The app reaches it only through NativePluginManager, with method calls by name:
//   "showLoader"       (activity)
//   "hideLoader"       (activity)
//   "logNative"        (message)
//   "copyText"         (activity, text)
//   "getInputHeight"   ()                                   -> int, pixels of the input bar
//   "startPayActivity" (activity, amount, orderId, keyId, keySecret)
//   "startInAppUpdate" (activity)
//   "startUpdate"      (activity, updateUrl)
//   "checkRoot"        (activity)
// plus the platform's toast (Toast.makeText(activity, text, LENGTH_LONG).show()), the
// window's visible display frame (for the keyboard height) and the iOS receiver.
// A call with an unknown name or arguments of the wrong kind or number throws
// HostCallError, as a failed call into the platform does.
//
// Everything a user would see is kept here for tests and bots to read; answers that
// come back from the native side (the root check, the checkout's outcome) are delivered
// on the App's main thread to the receivers the screens register.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kv {
class App;
}

namespace kv::host {

// The running Android activity ("currentActivity" of the player activity class).
struct Activity {
  std::string name;
};

using HostValue = std::variant<std::monostate, bool, int64_t, std::string, const Activity*>;

class HostCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CheckoutRequest {
  std::string amount;
  std::string order_id;
  std::string key_id;
  std::string key_secret;  // always empty: the app never holds the gateway's secret
};

// How the simulated checkout screen ends. kManual: it stays open until a test or bot
// calls CompleteCheckout / FailCheckout.
enum class CheckoutMode { kManual, kSucceed, kFail };

class HostPlugin {
 public:
  static constexpr int LENGTH_SHORT = 0;
  static constexpr int LENGTH_LONG = 1;

  explicit HostPlugin(App& app);
  HostPlugin(const HostPlugin&) = delete;
  HostPlugin& operator=(const HostPlugin&) = delete;

  // --- what the app calls ------------------------------------------------------------
  // The interactor object ("Companion"): a plugin method by name.
  HostValue Call(const std::string& method, const std::vector<HostValue>& args);
  // android.widget.Toast: makeText(activity, message, duration) then show().
  void ShowPlatformToast(const Activity* activity, const std::string& message, int duration);
  // Window objects used for the keyboard height: a new android.graphics.Rect, the
  // decor root view's getWindowVisibleDisplayFrame(rect), rect.height(), and release.
  int64_t NewRect();
  void GetWindowVisibleDisplayFrame(const Activity* activity, int64_t rect);
  int RectHeight(int64_t rect);
  void ReleaseObject(int64_t handle);
  // iOS builds: the native receiver of toNativeIOS.
  void ToNativeIOS(const std::string& json_text);

  // --- receivers registered by screens ---------------------------------------------
  // The lobby's SetRootStatus. Returns a token; Clear* with that token removes it.
  int SetRootStatusReceiver(std::function<void(bool rooted)> receiver);
  void ClearRootStatusReceiver(int token);
  // The deposit view's PaymentCompleted(payment id) / PaymentFailed(order id).
  int SetPaymentReceiver(std::function<void(const std::string& payment_id)> completed,
                         std::function<void(const std::string& order_id)> failed);
  void ClearPaymentReceiver(int token);

  // --- the device, scripted by tests and bots --------------------------------------
  void SetRootAnswer(bool rooted);  // what "checkRoot" finds (default: not rooted)
  void SetVisibleFrameHeight(int px);  // height of the window's visible display frame
  void SetInputHeight(int px);         // what "getInputHeight" reports
  void SetCheckoutMode(CheckoutMode mode, std::string payment_id = "pay_sim");
  // Ends the open checkout. False when none is open.
  bool CompleteCheckout(const std::string& payment_id);
  bool FailCheckout();
  // The next call to `name` (a plugin method or "getWindowVisibleDisplayFrame") throws.
  void FailNextCall(const std::string& name);

  // --- what a user would see -------------------------------------------------------
  bool LoaderShown() const;
  std::vector<std::string> Calls() const;  // every plugin method / platform call, in order
  std::vector<std::string> Toasts() const;
  std::string Clipboard() const;
  std::vector<std::string> NativeLog() const;
  std::vector<std::string> IosMessages() const;
  std::optional<CheckoutRequest> OpenCheckout() const;
  std::vector<CheckoutRequest> Checkouts() const;  // every checkout started
  std::vector<std::string> UpdateRequests() const;  // "store" or the URL given to "startUpdate"
  int RootChecks() const;
  std::optional<bool> LastRootStatusDelivered() const;
  int LiveObjects() const;  // window objects not yet released
  void ClearCalls();

 private:
  void Record(const std::string& call);
  void CheckFail(const std::string& name);
  void DeliverCheckout(bool success, const std::string& value);

  App& app_;
  mutable std::mutex mu_;
  bool loader_shown_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> toasts_;
  std::string clipboard_;
  std::vector<std::string> native_log_;
  std::vector<std::string> ios_;
  std::optional<CheckoutRequest> open_checkout_;
  std::vector<CheckoutRequest> checkouts_;
  std::vector<std::string> updates_;
  int root_checks_ = 0;
  bool root_answer_ = false;
  std::optional<bool> last_root_;
  int visible_height_ = 1848;  // engine screen 1920 minus a 72-pixel status bar
  int input_height_ = 132;
  CheckoutMode checkout_mode_ = CheckoutMode::kManual;
  std::string auto_payment_id_ = "pay_sim";
  std::set<std::string> fail_next_;
  int64_t next_handle_ = 1;
  std::set<int64_t> live_rects_;
  std::vector<std::pair<int64_t, int>> rect_heights_;
  int next_token_ = 1;
  int root_token_ = 0;
  std::function<void(bool)> root_receiver_;
  int payment_token_ = 0;
  std::function<void(const std::string&)> payment_completed_;
  std::function<void(const std::string&)> payment_failed_;
};

}  // namespace kv::host
