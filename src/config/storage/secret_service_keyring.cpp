// Keyring on the Secret Service through libsecret's asynchronous calls, each
// waited for on a private main context and bounded in time by a GCancellable
// that a timer thread cancels.
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "config/storage/keyring.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::storage {
namespace {

// Entries are found by the attributes "service" and "username" under the
// generic schema, so other Secret Service clients see them as ordinary
// passwords.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

// Cancels `cancellable` once `timeout` has passed, unless destroyed first.
// Destruction stops and joins the timer thread, so nothing outlives the call.
class CallDeadline {
 public:
  // Fails when the system refuses the timer thread: the call must then not
  // be made, as nothing would bound it.
  static runtime::Result<CallDeadline> Start(GCancellable* cancellable, std::chrono::milliseconds timeout) {
    auto timer = runtime::StartThread<std::jthread>([cancellable, timeout](std::stop_token stop) {
      runtime::Mutex mu;
      std::condition_variable_any cv;
      runtime::UniqueLock lock(mu);
      cv.wait_for(lock, stop, timeout, [] { return false; });
      if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
    });
    if (!timer) return runtime::Fail(timer.error());
    return CallDeadline(std::move(*timer));
  }

 private:
  explicit CallDeadline(std::jthread timer) : timer_(std::move(timer)) {}

  std::jthread timer_;
};

// Turns a GError (consumed) into an error value, naming a time-out as such.
runtime::Error TakeError(GError* err, GCancellable* cancellable,
                         std::chrono::milliseconds timeout) {
  std::string message = err->message;
  g_error_free(err);
  if (g_cancellable_is_cancelled(cancellable)) {
    return runtime::Errorf("keyring: no answer within {} ms", timeout.count());
  }
  return runtime::Errorf("keyring: {}", message);
}

template <typename R>
struct Outcome {
  R value{};
  std::optional<runtime::Error> error;
};

// Where a completed call leaves its result (a reference).
struct Pending {
  GAsyncResult* result = nullptr;
};

void OnDone(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean Wake(GCancellable*, gpointer) { return G_SOURCE_REMOVE; }

gboolean SetFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// How long a cancelled call has to complete with its cancellation before it
// is given up on. libsecret's calls do so at once, unless a part of them
// never started.
constexpr guint kCancelGraceMs = 200;

// Runs start(cancellable, OnDone, pending) on a private main context of this
// thread and waits for it as libsecret's _sync forms do, except that the
// wait ends shortly after the deadline cancels the call, whether or not the
// library then completes it: it never does when GLib could not start the
// worker thread it queued part of the call for, and the _sync forms then
// wait for good. finish(result, &gerror) collects a completed call's result.
template <typename Start, typename Finish>
auto Bounded(std::chrono::milliseconds timeout, Start&& start, Finish&& finish) {
  CancellablePtr cancellable(g_cancellable_new());
  GError* err = nullptr;
  Outcome<decltype(finish(static_cast<GAsyncResult*>(nullptr), &err))> out;
  auto deadline = CallDeadline::Start(cancellable.get(), timeout);
  if (!deadline) {
    out.error = runtime::Wrap(deadline.error(), "keyring");
    return out;
  }
  // A call given up on keeps `pending` and the context: its callback could
  // only run where the context is iterated, which nothing does any more.
  auto* pending = new Pending;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSource* wake = g_cancellable_source_new(cancellable.get());
  g_source_set_callback(wake, G_SOURCE_FUNC(Wake), nullptr, nullptr);
  g_source_attach(wake, context);
  start(cancellable.get(), &OnDone, pending);
  bool gaveUp = false;
  GSource* grace = nullptr;
  while (pending->result == nullptr && !gaveUp) {
    if (grace == nullptr && g_cancellable_is_cancelled(cancellable.get())) {
      grace = g_timeout_source_new(kCancelGraceMs);
      g_source_set_callback(grace, SetFlag, &gaveUp, nullptr);
      g_source_attach(grace, context);
    }
    g_main_context_iteration(context, TRUE);
  }
  if (grace != nullptr) {
    g_source_destroy(grace);
    g_source_unref(grace);
  }
  g_source_destroy(wake);
  g_source_unref(wake);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (pending->result == nullptr) {
    out.error = runtime::Errorf("keyring: no answer within {} ms", timeout.count());
    return out;
  }
  out.value = finish(pending->result, &err);
  g_object_unref(pending->result);
  delete pending;
  if (err != nullptr) out.error = TakeError(err, cancellable.get(), timeout);
  return out;
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  runtime::Status Set(std::string_view service, std::string_view user,
                      std::string_view secret) override {
    std::string svc(service), usr(user), sec(secret);
    std::string label = fmt::format("Password for '{}' on '{}'", usr, svc);
    auto out = Bounded(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(), c, done, data,
                                "service", svc.c_str(), "username", usr.c_str(), nullptr);
        },
        secret_password_store_finish);
    if (out.error) return runtime::Fail(*out.error);
    if (!out.value) return runtime::Fail(runtime::NewError("keyring: secret not stored"));
    return runtime::Ok();
  }

  runtime::Result<std::string> Get(std::string_view service, std::string_view user) override {
    std::string svc(service), usr(user);
    auto out = Bounded(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_lookup(&kSchema, c, done, data, "service", svc.c_str(), "username", usr.c_str(), nullptr);
        },
        secret_password_lookup_finish);
    // secret_password_free wipes the secret's memory before freeing it.
    std::unique_ptr<gchar, decltype(&secret_password_free)> secret(out.value,
                                                                   &secret_password_free);
    if (out.error) return runtime::Fail(*out.error);
    if (!secret) return runtime::Fail(ErrKeyringNotFound);
    return std::string(secret.get());
  }

  runtime::Status Delete(std::string_view service, std::string_view user) override {
    std::string svc(service), usr(user);
    auto out = Bounded(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_clear(&kSchema, c, done, data, "service", svc.c_str(), "username", usr.c_str(), nullptr);
        },
        secret_password_clear_finish);
    if (out.error) return runtime::Fail(*out.error);
    if (!out.value) return runtime::Fail(ErrKeyringNotFound);
    return runtime::Ok();
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeyring>(timeout);
}

}  // namespace wexlam::storage
