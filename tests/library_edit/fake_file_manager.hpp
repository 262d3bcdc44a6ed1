#pragma once
// A file manager on the session bus: owns org.freedesktop.FileManager1 from a thread, context and
// connection of its own and records every ShowItems and ShowItemProperties call.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace audiary::library_edit::testing {

class FakeFileManager {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // With `hold_replies` the calls are answered only on release() (or after a minute, or at the end).
  explicit FakeFileManager(bool hold_replies = false);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Every call so far, once at least `n` have arrived (waits up to 20 s).
  std::vector<Call> calls(std::size_t n);
  void release();
  // Whether a held call has been answered yet.
  bool answered();

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  void run();
  void answer_held();

  bool hold_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false, answered_ = false;
  std::vector<Call> calls_;
  std::vector<GDBusMethodInvocation*> held_;
  std::thread thread_;
};

}  // namespace audiary::library_edit::testing
