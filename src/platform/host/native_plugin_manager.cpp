/*
 * Routes the app's requests for native services down one of three paths, fixed when the bridge is
 * built: plugin calls by name on Android, JSON text to the iOS receiver, or no plugin at all in
 * the editor. Methods return early or branch for the other modes and then go through Interactor(),
 * which is set only on Android. Loader requests take two steps: ShowLoader and HideLoader raise
 * atomic flags, and the FromMainThread methods make the native call. The checkout takes its key id
 * from per-App state that APIController fills.
 */
#include "platform/host/native_plugin_manager.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/text.h"

namespace kv::host {

namespace {

// The once flag lives beside the instance in the App's state, so each App builds its own bridge.
// If the constructor throws, std::call_once leaves the flag unset and the next Instance call tries
// again.
struct Holder {
  std::once_flag once;
  std::unique_ptr<NativePluginManager> instance;
};

// A setting is on when it is true or a non-zero whole number, so 1 works like true. A missing key,
// or a value that is neither boolean nor whole number, is off.
bool Flag(App& app, const char* key) {
  const auto& all = app.settings().All();
  auto it = all.find(key);
  if (it == all.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (auto n = WholeNumber(*it)) return *n != 0;
  return false;
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

}  // namespace

NativePluginManager& NativePluginManager::Instance(App& app) {
  auto& h = app.State<Holder>();
  std::call_once(h.once, [&] { h.instance = std::make_unique<NativePluginManager>(app); });
  return *h.instance;
}

// The editor setting wins: with both settings on, iosMode is false, so the two modes are never on
// together.
NativePluginManager::NativePluginManager(App& app)
    : editorMode(Flag(app, "editor_mode")), iosMode(!Flag(app, "editor_mode") && Flag(app, "ios_mode")), app_(app) {
  Log(std::string("native se message ios val : ") + BoolText(iosMode));
  if (!editorMode) {
    // A plugin the App already has is reused, with whatever receivers and scripted answers were
    // set on it. A new one is handed to the App, which has to keep it alive, because host_ is a
    // bare pointer.
    host_ = app_.Find<HostPlugin>();
    if (!host_) {
      auto plugin = std::make_shared<HostPlugin>(app_);
      host_ = plugin.get();
      app_.Provide<HostPlugin>(plugin);
    }
  }
  if (!editorMode && !iosMode) {
    interactorObject_ = host_;
    activity_.name = app_.Name();
    activityObject_ = &activity_;
  }
}

void NativePluginManager::Log(const std::string& text) { app_.engine().Log(text); }

// The pointer stays null in both editor and iOS modes, so a caller that has not branched off for
// them gets HostCallError instead of a null dereference.
HostPlugin& NativePluginManager::Interactor() {
  if (!interactorObject_) throw HostCallError("host plugin: no interactor in this build");
  return *interactorObject_;
}

void NativePluginManager::ShowLoader() {
  if (editorMode) return;
  // Requests do not queue: several calls before the flag is consumed amount to one.
  showNativeLoader.store(true);
}

void NativePluginManager::HideLoader() {
  if (editorMode) return;
  hideNativeLoader.store(true);
}

void NativePluginManager::DisplayLoadingFromMainThread() {
  if (editorMode) return;
  if (iosMode) {
    host_->ToNativeIOS(nlohmann::json{{"method", "showLoader"}}.dump());
    return;
  }
  Interactor().Call("showLoader", {activityObject_});
}

void NativePluginManager::HideLoadingFromMainThread() {
  if (editorMode) return;
  if (iosMode) {
    host_->ToNativeIOS(nlohmann::json{{"method", "hideLoader"}}.dump());
    return;
  }
  Interactor().Call("hideLoader", {activityObject_});
}

void NativePluginManager::LogNative(const std::string& message) {
  if (editorMode || iosMode) return;
  Interactor().Call("logNative", {message});
}

void NativePluginManager::ShowToast(const std::string& message) {
  if (editorMode) return;
  if (iosMode) {
    host_->ToNativeIOS(nlohmann::json{{"method", "showToast:"}, {"message", message}}.dump());
    return;
  }
  Interactor().ShowPlatformToast(activityObject_, message, HostPlugin::LENGTH_LONG);
}

void NativePluginManager::CopyText(const std::string& text) {
  if (editorMode || iosMode) return;
  Interactor().Call("copyText", {activityObject_, text});
}

int NativePluginManager::GetKeyboardSize() {
  if (editorMode) return 0;
  if (iosMode) {
    // The touch keyboard's area, in whole pixels already; nothing while it is hidden.
    auto& engine = app_.engine();
    return engine.KeyboardShown() ? engine.keyboard()->height : 0;
  }
  HostPlugin& plugin = Interactor();
  // Asked before the rect is created, so a failure here leaves no window object to release.
  HostValue v = plugin.Call("getInputHeight", {});
  int inputHeight = std::holds_alternative<int64_t>(v) ? static_cast<int>(std::get<int64_t>(v)) : 0;
  // The frame object is released on every path, also when a call fails.
  struct Release {
    HostPlugin& plugin;
    int64_t handle;
    ~Release() { plugin.ReleaseObject(handle); }
  } frame{plugin, plugin.NewRect()};
  plugin.GetWindowVisibleDisplayFrame(activityObject_, frame.handle);
  int visible = plugin.RectHeight(frame.handle);
  int screen = app_.engine().screen_height();
  LogNative(std::to_string(screen - visible));
  // A gap under 300 pixels is returned as it is; a larger one has the input bar taken off. With a
  // screen of 1920 and an input bar of 132, a visible height of 1848 gives 72, while 1000 gives
  // 920 - 132 = 788.
  int result = screen - visible < 300 ? screen - visible : screen - inputHeight - visible;
  return result;
}

void NativePluginManager::ShowCheckoutView(const std::string& orderId, const std::string& amount) {
  Log(std::string("native se message checkout : ") + BoolText(iosMode));
  // Empty until APIController's database read has delivered the key id, and it stays empty if that
  // read fails.
  const std::string keyId = app_.State<CheckoutKeys>().key_id;
  if (iosMode) {
    std::string name, contact;
    if (auto* s = app_.Find<UserSession>(); s && s->SignedIn()) {
      name = Upper(s->DisplayName());
      std::string phone = s->PhoneNumber();
      // Drops the country prefix and keeps at most ten characters after it. A number without "+91"
      // leaves the contact empty.
      if (phone.rfind("+91", 0) == 0) contact = phone.substr(3, 10);
    }
    host_->ToNativeIOS(nlohmann::json{{"method", "showRZPWithParams:"},
                                      {"AMOUNT", amount},
                                      {"ORDER_ID", orderId},
                                      {"USER_NAME", name},
                                      {"USER_CONTACT", contact}}
                           .dump());
    return;
  }
  // The gateway's key secret never reaches the phone: the checkout needs only the key id.
  Interactor().Call("startPayActivity", {activityObject_, amount, orderId, keyId, std::string()});
}

void NativePluginManager::ShowUpdateView(const std::string& updateURL, int updateFromStore) {
  if (iosMode) return;
  if (updateFromStore != 0) {
    Interactor().Call("startInAppUpdate", {activityObject_});
  } else {
    Interactor().Call("startUpdate", {activityObject_, updateURL});
  }
}

void NativePluginManager::checkForRoot() {
  if (editorMode || iosMode) return;
  Interactor().Call("checkRoot", {activityObject_});
}

}  // namespace kv::host
