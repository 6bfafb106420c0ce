#pragma once
// NativePluginManager: the one gateway from the app to the host plugin (host_plugin.h):
// native loading indicator, toasts, clipboard, native log, keyboard height, payment
// checkout, app update and the rooted-device check. One per App, created on first use of
// Instance(app) and kept for the App's whole run.
//
// Builds: the Android behaviour is the default. Setting "editor_mode" (true) gives the
// development-editor behaviour (no plugin; loader and toast do nothing, keyboard 0);
// "ios_mode" (true) sends loader, toast and checkout as JSON text to the iOS receiver.
//
// Threads: ShowLoader / HideLoader may be called from any thread; they only set the
// flags showNativeLoader / hideNativeLoader, which the wallet's frame loop consumes on
// the main thread (show first, then hide). Everything else runs on the caller's thread,
// the main thread in this app. Instance(app) looks the bridge up in the App's state, which
// only the main thread may touch: code that will call ShowLoader / HideLoader from another
// thread takes the reference on the main thread first and captures it (the wallet creates
// the bridge when it wakes).
//
// Plugin failures raise HostCallError in the caller; only GetKeyboardSize catches one,
// to release its window object, and then passes it on.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/host_plugin.h"

namespace kv {
class App;
}

namespace kv::host {

// The gateway's public key id for the checkout, loaded from conf/p_c by the HTTP helper.
// Per App (app.State<CheckoutKeys>()), main thread only.
struct CheckoutKeys {
  std::string key_id;
};

class NativePluginManager {
 public:
  static NativePluginManager& Instance(App& app);

  explicit NativePluginManager(App& app);
  NativePluginManager(const NativePluginManager&) = delete;
  NativePluginManager& operator=(const NativePluginManager&) = delete;

  const bool editorMode;
  const bool iosMode;

  // Pending loader requests, consumed by the wallet's frame loop.
  std::atomic<bool> showNativeLoader{false};
  std::atomic<bool> hideNativeLoader{false};

  void ShowLoader();  // any thread
  void HideLoader();  // any thread
  void DisplayLoadingFromMainThread();
  void HideLoadingFromMainThread();
  void LogNative(const std::string& message);
  void ShowToast(const std::string& message);
  void CopyText(const std::string& text);
  int GetKeyboardSize();
  // Opens the gateway's checkout; the outcome reaches the receiver registered with
  // host()->SetPaymentReceiver (the deposit view's PaymentCompleted / PaymentFailed).
  void ShowCheckoutView(const std::string& orderId, const std::string& amount);
  // updateFromStore: the lobby's flag; non-zero uses the store's in-app update.
  void ShowUpdateView(const std::string& updateURL, int updateFromStore);
  // Starts the rooted-device check; the answer reaches the receiver registered with
  // host()->SetRootStatusReceiver (the lobby's SetRootStatus).
  void checkForRoot();

  // The host plugin (also the iOS receiver); nullptr only in the editor.
  HostPlugin* host() { return host_; }
  const Activity* activity() const { return activityObject_; }

 private:
  HostPlugin& Interactor();  // throws in the editor, where no plugin exists
  void Log(const std::string& text);

  App& app_;
  HostPlugin* host_ = nullptr;
  HostPlugin* interactorObject_ = nullptr;
  Activity activity_;
  const Activity* activityObject_ = nullptr;
};

}  // namespace kv::host
