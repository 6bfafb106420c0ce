/*
 * Plays the native host in memory: it takes method calls by name, checks their arguments, records
 * them and keeps their effects for later reading. mu_ guards this state, and receivers are called
 * through App::RunOnMain with mu_ released, so they may call back into the plugin. A checkout is
 * opened by Call and ended by CompleteCheckout or FailCheckout, either at once, as the checkout
 * mode says, or by a separate call. FailNextCall arms a failure that a later call uses up.
 */
#include "platform/host/host_plugin.h"

#include <algorithm>

#include "platform/app.h"

namespace kv::host {

namespace {

const char* KindName(const HostValue& v) {
  // The cases are positions in the HostValue variant, so they must follow the order of its
  // alternatives.
  switch (v.index()) {
    case 0: return "none";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "string";
    default: return "activity";
  }
}

// Checks the argument list of a plugin method: 'a' activity, 's' string.
void Expect(const std::string& method, const std::vector<HostValue>& args, const std::string& kinds) {
  // The count is compared first because the loop below indexes args by the positions in kinds.
  // "as" means an activity followed by a string.
  if (args.size() != kinds.size()) {
    throw HostCallError("host plugin: " + method + " takes " + std::to_string(kinds.size()) + " arguments, got " +
                        std::to_string(args.size()));
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    // A null activity pointer is rejected even though its type matches.
    bool ok = kinds[i] == 'a' ? (std::holds_alternative<const Activity*>(args[i]) &&
                                 std::get<const Activity*>(args[i]) != nullptr)
                              : std::holds_alternative<std::string>(args[i]);
    if (!ok) {
      throw HostCallError("host plugin: " + method + " argument " + std::to_string(i + 1) + " must be " +
                          (kinds[i] == 'a' ? "the activity" : "a string") + ", got " + KindName(args[i]));
    }
  }
}

// Call it only after Expect has accepted the list; std::get throws on another type.
const std::string& Str(const std::vector<HostValue>& args, size_t i) { return std::get<std::string>(args[i]); }

}  // namespace

HostPlugin::HostPlugin(App& app) : app_(app) {}

// Does not lock: the caller must hold mu_, as for CheckFail.
void HostPlugin::Record(const std::string& call) { calls_.push_back(call); }

void HostPlugin::CheckFail(const std::string& name) {
  auto it = fail_next_.find(name);
  if (it != fail_next_.end()) {
    // Erased before the throw, so the failure does not repeat on the next call.
    fail_next_.erase(it);
    throw HostCallError("host plugin: " + name + " failed");
  }
}

HostValue HostPlugin::Call(const std::string& method, const std::vector<HostValue>& args) {
  // A unique_lock, because the checkout and root branches must release it before they return.
  std::unique_lock<std::mutex> lock(mu_);
  // Runs before the arguments are checked and the call is recorded, so a forced failure leaves no
  // entry in calls_.
  CheckFail(method);
  if (method == "showLoader") {
    Expect(method, args, "a");
    // Recording follows Expect here and in the other branches, so a call with wrong arguments is
    // not listed.
    Record(method);
    loader_shown_ = true;
    return {};
  }
  if (method == "hideLoader") {
    Expect(method, args, "a");
    Record(method);
    loader_shown_ = false;
    return {};
  }
  if (method == "logNative") {
    Expect(method, args, "s");
    Record(method);
    native_log_.push_back(Str(args, 0));
    return {};
  }
  if (method == "copyText") {
    Expect(method, args, "as");
    Record(method);
    clipboard_ = Str(args, 1);
    return {};
  }
  if (method == "getInputHeight") {
    Expect(method, args, "");
    Record(method);
    return static_cast<int64_t>(input_height_);
  }
  if (method == "startPayActivity") {
    Expect(method, args, "assss");
    Record(method);
    CheckoutRequest c{Str(args, 1), Str(args, 2), Str(args, 3), Str(args, 4)};
    checkouts_.push_back(c);
    // checkouts_ keeps the whole history, while this holds just the latest request until it is
    // completed or failed.
    open_checkout_ = c;
    CheckoutMode mode = checkout_mode_;
    std::string pid = auto_payment_id_;
    // CompleteCheckout and FailCheckout lock mu_ themselves, and a std::mutex cannot be locked
    // twice by one thread. The mode and payment id were copied above for use after this point.
    lock.unlock();
    if (mode == CheckoutMode::kSucceed) CompleteCheckout(pid);
    if (mode == CheckoutMode::kFail) FailCheckout();
    return {};
  }
  if (method == "startInAppUpdate") {
    Expect(method, args, "a");
    Record(method);
    // startUpdate adds its string argument to the same list; this fixed word marks the in-app
    // kind.
    updates_.push_back("store");
    return {};
  }
  if (method == "startUpdate") {
    Expect(method, args, "as");
    Record(method);
    updates_.push_back(Str(args, 1));
    return {};
  }
  if (method == "checkRoot") {
    Expect(method, args, "a");
    Record(method);
    ++root_checks_;
    // The answer is fixed at the time of the call; a later SetRootAnswer does not change one
    // already queued.
    bool answer = root_answer_;
    lock.unlock();
    // The check runs natively; its answer comes back later, on the main thread.
    app_.RunOnMain([this, answer] {
      // The receiver is looked up at delivery, so one that was replaced or cleared in the meantime
      // is not called. It is copied under the lock and run outside it. last_root_ is updated even
      // when nobody listens.
      std::function<void(bool)> receiver;
      {
        std::lock_guard<std::mutex> g(mu_);
        last_root_ = answer;
        receiver = root_receiver_;
      }
      if (receiver) receiver(answer);
    });
    return {};
  }
  throw HostCallError("host plugin: no method named \"" + method + "\"");
}

void HostPlugin::ShowPlatformToast(const Activity* activity, const std::string& message, int duration) {
  std::lock_guard<std::mutex> lock(mu_);
  // Failures for toasts are armed as "makeText", although the call is recorded as "toast".
  CheckFail("makeText");
  if (!activity) throw HostCallError("Toast.makeText: no activity");
  if (duration != LENGTH_LONG && duration != LENGTH_SHORT) throw HostCallError("Toast.makeText: bad duration");
  Record("toast");
  toasts_.push_back(message);
}

// Each handle has an entry in both live_rects_ and rect_heights_. The height stays 0 until
// GetWindowVisibleDisplayFrame fills it in.
int64_t HostPlugin::NewRect() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t h = next_handle_++;
  live_rects_.insert(h);
  rect_heights_.push_back({h, 0});
  return h;
}

void HostPlugin::GetWindowVisibleDisplayFrame(const Activity* activity, int64_t rect) {
  std::lock_guard<std::mutex> lock(mu_);
  CheckFail("getWindowVisibleDisplayFrame");
  if (!activity) throw HostCallError("getWindow: no activity");
  if (!live_rects_.count(rect)) throw HostCallError("getWindowVisibleDisplayFrame: released or unknown Rect");
  // Copies the height as it is now; a later SetVisibleFrameHeight does not alter a Rect already
  // measured.
  for (auto& [h, height] : rect_heights_)
    if (h == rect) height = visible_height_;
}

int HostPlugin::RectHeight(int64_t rect) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!live_rects_.count(rect)) throw HostCallError("Rect.height: released or unknown Rect");
  for (auto& [h, height] : rect_heights_)
    if (h == rect) return height;
  return 0;
}

// Releasing an unknown handle, or the same one twice, does nothing.
void HostPlugin::ReleaseObject(int64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  live_rects_.erase(handle);
  rect_heights_.erase(std::remove_if(rect_heights_.begin(), rect_heights_.end(),
                                     [&](auto& p) { return p.first == handle; }),
                      rect_heights_.end());
}

void HostPlugin::ToNativeIOS(const std::string& json_text) {
  std::lock_guard<std::mutex> lock(mu_);
  Record("toNativeIOS");
  ios_.push_back(json_text);
}

// The latest registration wins. Root and payment receivers draw tokens from one counter, so a
// token of one kind does not match the other.
int HostPlugin::SetRootStatusReceiver(std::function<void(bool)> receiver) {
  std::lock_guard<std::mutex> lock(mu_);
  root_token_ = next_token_++;
  root_receiver_ = std::move(receiver);
  return root_token_;
}

void HostPlugin::ClearRootStatusReceiver(int token) {
  std::lock_guard<std::mutex> lock(mu_);
  // A former owner may clear late: if it holds token 5 and a newer receiver holds 6, clearing 5
  // leaves the newer one in place.
  if (token != root_token_) return;
  root_token_ = 0;
  root_receiver_ = nullptr;
}

int HostPlugin::SetPaymentReceiver(std::function<void(const std::string&)> completed,
                                   std::function<void(const std::string&)> failed) {
  std::lock_guard<std::mutex> lock(mu_);
  payment_token_ = next_token_++;
  payment_completed_ = std::move(completed);
  payment_failed_ = std::move(failed);
  return payment_token_;
}

void HostPlugin::ClearPaymentReceiver(int token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token != payment_token_) return;
  payment_token_ = 0;
  payment_completed_ = nullptr;
  payment_failed_ = nullptr;
}

// Callers release mu_ first, since the queued function locks it. The callback is chosen when that
// function runs, so a receiver set after the checkout ended but before delivery still gets the
// result.
void HostPlugin::DeliverCheckout(bool success, const std::string& value) {
  app_.RunOnMain([this, success, value] {
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      cb = success ? payment_completed_ : payment_failed_;
    }
    if (cb) cb(value);
  });
}

bool HostPlugin::CompleteCheckout(const std::string& payment_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Closing the checkout under the same lock as this test means that of two competing calls only
    // one delivers a result.
    if (!open_checkout_) return false;
    open_checkout_.reset();
    Record("checkoutCompleted");
  }
  DeliverCheckout(true, payment_id);
  return true;
}

bool HostPlugin::FailCheckout() {
  std::string order;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_checkout_) return false;
    // Copied before the reset destroys the request. The failed receiver gets this order id, while
    // the completed one gets a payment id.
    order = open_checkout_->order_id;
    open_checkout_.reset();
    Record("checkoutFailed");
  }
  DeliverCheckout(false, order);
  return true;
}

void HostPlugin::SetRootAnswer(bool rooted) {
  std::lock_guard<std::mutex> lock(mu_);
  root_answer_ = rooted;
}
void HostPlugin::SetVisibleFrameHeight(int px) {
  std::lock_guard<std::mutex> lock(mu_);
  visible_height_ = px;
}
void HostPlugin::SetInputHeight(int px) {
  std::lock_guard<std::mutex> lock(mu_);
  input_height_ = px;
}
// Read when startPayActivity runs, so a checkout that is already open is not ended by changing the
// mode.
void HostPlugin::SetCheckoutMode(CheckoutMode mode, std::string payment_id) {
  std::lock_guard<std::mutex> lock(mu_);
  checkout_mode_ = mode;
  auto_payment_id_ = std::move(payment_id);
}
// The name is a method name given to Call, or "makeText" or "getWindowVisibleDisplayFrame" for the
// direct methods that check for failures.
void HostPlugin::FailNextCall(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_next_.insert(name);
}

bool HostPlugin::LoaderShown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loader_shown_;
}
// Returns a copy, as the other list getters do, so the caller can read it without the lock.
std::vector<std::string> HostPlugin::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}
std::vector<std::string> HostPlugin::Toasts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return toasts_;
}
std::string HostPlugin::Clipboard() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clipboard_;
}
std::vector<std::string> HostPlugin::NativeLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return native_log_;
}
std::vector<std::string> HostPlugin::IosMessages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ios_;
}
std::optional<CheckoutRequest> HostPlugin::OpenCheckout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_checkout_;
}
std::vector<CheckoutRequest> HostPlugin::Checkouts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checkouts_;
}
std::vector<std::string> HostPlugin::UpdateRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return updates_;
}
int HostPlugin::RootChecks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return root_checks_;
}
std::optional<bool> HostPlugin::LastRootStatusDelivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_root_;
}
// Counts Rects created by NewRect and not yet released, which shows whether a caller gives its
// handles back.
int HostPlugin::LiveObjects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(live_rects_.size());
}
// Empties just the list of call names; toasts, checkouts, the native log and the other results
// stay.
void HostPlugin::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

}  // namespace kv::host
