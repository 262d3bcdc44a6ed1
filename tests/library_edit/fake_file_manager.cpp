#include "fake_file_manager.hpp"

#include <chrono>
#include <stdexcept>

namespace audiary::library_edit::testing {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

FakeFileManager::FakeFileManager(bool hold_replies) : hold_(hold_replies) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock l(mutex_);
  // The wait is bounded to 20 s on ready_, which run() sets whether or not the bus setup
  // succeeded.
  if (!changed_.wait_for(l, std::chrono::seconds(20), [&] { return ready_; }))
    throw std::runtime_error("the fake file manager did not come up");
}

FakeFileManager::~FakeFileManager() {
  // The quit is queued on the service thread's own context, because the loop runs there; run()
  // then answers any held calls and drops the connection before join returns.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
}

void FakeFileManager::run() {
  context_ = g_main_context_new();
  // Making the new context the thread default binds the connection created below to it, so method
  // calls and replies are dispatched on this thread's loop.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* err = nullptr;
  // Setup failures are not fatal here: conn or node stay null, the later steps are skipped, and
  // ready_ is still set so the constructor returns.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &err);
  static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_method, nullptr, nullptr, {}};
  if (conn != nullptr && node != nullptr) {
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, &err);
    // The flag value 4 is the bus's do-not-queue request, so the name is either taken now or not
    // at all; the reply code is not checked, only released.
    GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (owned != nullptr) g_variant_unref(owned);
  }
  if (err != nullptr) g_error_free(err);
  {
    // ready_ is set under the mutex and announced only after registration and the name request, so
    // a constructed object is already listening when setup worked.
    std::lock_guard l(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
  if (hold_) {
    // A file manager that never answers must not hold a waiting caller for ever either. Long enough
    // that a test on a loaded machine checks what it holds well before: it answers at its end anyway.
    GSource* timeout = g_timeout_source_new_seconds(60);
    // Attached to context_, the callback runs on the service thread; returning G_SOURCE_REMOVE
    // makes it fire once.
    g_source_set_callback(timeout, [](gpointer self) -> gboolean {
      static_cast<FakeFileManager*>(self)->answer_held();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(timeout, context_);
    g_source_unref(timeout);
  }
  g_main_loop_run(loop_);
  // Replies to whatever is still held, so no bus caller waits past shutdown; the flush sends those
  // replies before the connection is released.
  answer_held();
  if (conn != nullptr) {
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
}

void FakeFileManager::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<FakeFileManager*>(self_ptr);
  Call call;
  call.method = method;
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  // The array comes back as an iterator that must be freed; "&s" borrows the strings from params,
  // so they are copied into the Call before the handler returns.
  g_variant_get(params, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
  g_variant_iter_free(uris);
  call.startup_id = startup;
  {
    std::lock_guard l(self->mutex_);
    self->calls_.push_back(std::move(call));
    // In hold mode the invocation is kept unanswered in held_ until answer_held replies to it.
    if (self->hold_) self->held_.push_back(invocation);
  }
  self->changed_.notify_all();
  // A null value replies with an empty tuple, matching the two methods, which have no out
  // arguments.
  if (!self->hold_) g_dbus_method_invocation_return_value(invocation, nullptr);
}

void FakeFileManager::answer_held() {
  std::vector<GDBusMethodInvocation*> held;
  {
    std::lock_guard l(mutex_);
    // The held list is taken under the lock, but the replies are sent outside it. answered_ turns
    // true only when at least one call was actually waiting.
    held.swap(held_);
    if (!held.empty()) answered_ = true;
  }
  for (auto* inv : held) g_dbus_method_invocation_return_value(inv, nullptr);
}

std::vector<FakeFileManager::Call> FakeFileManager::calls(std::size_t n) {
  std::unique_lock l(mutex_);
  // After a timeout this still returns what has arrived, so a caller must check the size itself.
  changed_.wait_for(l, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  return calls_;
}

void FakeFileManager::release() {
  // Queues answer_held on the service thread, where held_ is drained and the replies are sent.
  g_main_context_invoke(context_, [](gpointer self) -> gboolean {
    static_cast<FakeFileManager*>(self)->answer_held();
    return G_SOURCE_REMOVE;
  }, this);
}

bool FakeFileManager::answered() {
  std::lock_guard l(mutex_);
  return answered_;
}

}  // namespace audiary::library_edit::testing
