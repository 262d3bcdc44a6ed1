#pragma once
// The managed application state and the process-wide media-server flag.
#include <atomic>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace audiary::main {

inline constexpr const char* kStatePoisoned = "state poisoned";

// A value behind its own non-reentrant lock. C++ mutexes do not poison, so the guard marks the value
// poisoned when its holder leaves the scope by an exception; every later lock() then fails.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                              exceptions_(o.exceptions_) {}
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Fails with "state poisoned" when a former holder ended abnormally.
  std::expected<Lock, std::string> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::unexpected(std::string(kStatePoisoned));
    return Lock(this, std::move(l));
  }

  // As lock(), but none at once while another holder has the value.
  std::optional<std::expected<Lock, std::string>> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    if (poisoned_) return std::expected<Lock, std::string>(std::unexpect, kStatePoisoned);
    return std::expected<Lock, std::string>(Lock(this, std::move(l)));
  }

  // Test seam: poison the value as a failing holder would.
  void poison_for_test() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

struct AppState {
  Guarded<std::optional<std::string>> media_url;
  Guarded<std::optional<std::filesystem::path>> library_root;
  // The canonical roots of the library scans in progress, one entry per scan: a page loaded again
  // while one runs asks whether its library is being scanned.
  Guarded<std::vector<std::filesystem::path>> running_scans;
};

// Set true by the entry point before the run, false when the window is destroyed; read by the media
// server's request loop after each request.
extern std::atomic<bool> media_server_running;

}  // namespace audiary::main
