#include "media/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace audiary::media {
namespace {

// Lines are written by a thread of their own: a standard error that blocks (a pipe nobody drains, a
// paused terminal) must never hold up a request or the streams of the thread that logs it.
class StderrWriter {
 public:
  void post(std::string_view line) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!started_) start();
    if (direct_) {
      l.unlock();
      write_all(std::string(line) + '\n');
      return;
    }
    if (pending_.size() + line.size() + 1 > kMaxPending) {
      ++dropped_;
      return;
    }
    const bool was_empty = pending_.empty();
    pending_.append(line);
    pending_.push_back('\n');
    l.unlock();
    // The writer takes everything pending at once; it needs waking only when it may be asleep.
    if (was_empty) wake_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxPending = 1u << 20;
  static constexpr std::chrono::milliseconds kGather{5};

  // Called with the lock held. Without a thread of its own the caller writes.
  void start() {
    started_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      direct_ = true;
    }
  }

  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex_);
        wake_.wait(l, [&] { return !pending_.empty(); });
        // The lines of the requests that follow within a few milliseconds go out with these: at most
        // a couple of hundred wake-ups a second however busy the server is, and the lock the serving
        // threads post under is taken as rarely.
        l.unlock();
        std::this_thread::sleep_for(kGather);
        l.lock();
        batch.swap(pending_);
        if (dropped_ > 0) {
          batch += "[music-server] " + std::to_string(dropped_) + " diagnostic lines dropped\n";
          dropped_ = 0;
        }
      }
      write_all(batch);
      batch.clear();
    }
  }

  static void write_all(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;  // whole lines only
  std::size_t dropped_ = 0;
  bool started_ = false;
  bool direct_ = false;
};

}  // namespace

void log_to_stderr(std::string_view line) {
  // Never destroyed: the writer may still run while the process exits.
  static auto* writer = new StderrWriter();
  writer->post(line);
}

}  // namespace audiary::media
