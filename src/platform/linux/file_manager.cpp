// The file manager through its freedesktop D-Bus interface (org.freedesktop.FileManager1), with the
// default folder handler standing in when no file manager is on the session bus.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "platform/linux/glib_error.hpp"
#include "platform/platform.hpp"

namespace audiary::platform {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// The bus daemon itself answers these; a short bound keeps a wedged bus from freezing the window.
constexpr int kBusQueryTimeoutMs = 2000;

// Takes a reference; released at the end of the scope.
template <class T>
struct Unref {
  T* p;
  ~Unref() {
    if (p != nullptr) g_object_unref(p);
  }
};

std::expected<GVariant*, std::string> ask_bus(GDBusConnection* bus, const char* method, GVariant* params,
                                              const char* reply_type) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, params,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kBusQueryTimeoutMs, nullptr, &err);
  if (reply == nullptr) return std::unexpected(take_error_text(err));
  return reply;
}

// A file manager is running, or the bus can start one for the name.
std::expected<bool, std::string> file_manager_reachable(GDBusConnection* bus) {
  auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)");
  if (!owned) return std::unexpected(std::move(owned.error()));
  gboolean has_owner = FALSE;
  g_variant_get(*owned, "(b)", &has_owner);
  g_variant_unref(*owned);
  if (has_owner) return true;
  auto names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!names) return std::unexpected(std::move(names.error()));
  GVariantIter* iter = nullptr;
  g_variant_get(*names, "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kFileManager) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(*names);
  return found;
}

void log_call_outcome(GObject* source, GAsyncResult* result, gpointer method) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    const std::string text = take_error_text(err);
    std::fprintf(stderr, "[ERROR] file manager %s failed: %s\n", static_cast<const char*>(method), text.c_str());
  }
  g_free(method);
}

std::string uri_of(GFile* file) {
  char* uri = g_file_get_uri(file);
  std::string out(uri);
  g_free(uri);
  return out;
}

// Sends `method` with the path's URI and no start-up id, without waiting for the answer. Fails when
// there is no session bus or no file manager on it.
std::expected<void, std::string> send_to_file_manager(const char* method, const std::filesystem::path& p) {
  GError* err = nullptr;
  Unref<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)};
  if (bus.p == nullptr) return std::unexpected(take_error_text(err));
  auto reachable = file_manager_reachable(bus.p);
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable)
    return std::unexpected(std::string("The name ") + kFileManager + " was not provided by any .service files");
  Unref<GFile> file{g_file_new_for_path(p.c_str())};
  const std::string uri = uri_of(file.p);
  const char* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus.p, kFileManager, kFileManagerPath, kFileManager, method,
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         &log_call_outcome, g_strdup(method));
  return {};
}

}  // namespace

std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& p) {
  auto sent = send_to_file_manager("ShowItems", p);
  if (sent) return {};
  std::fprintf(stderr, "[DEBUG] no file manager on the session bus (%s); opening the folder instead\n",
               sent.error().c_str());
  Unref<GFile> file{g_file_new_for_path(p.c_str())};
  Unref<GFile> parent{g_file_get_parent(file.p)};
  return open_uri(uri_of(parent.p != nullptr ? parent.p : file.p));
}

std::expected<void, std::string> show_file_properties(const std::filesystem::path& p) {
  return send_to_file_manager("ShowItemProperties", p);
}

}  // namespace audiary::platform
