#pragma once
// In-process stand-in for the desktop shell, so every subsystem is tested headless: it records emitted
// events, answers the folder picker from a queue and carries replies back to the test.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace audiary::host::testing {

struct EmittedEvent {
  std::string name;
  std::string payload_json;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(void* state = nullptr) : state_(state) {}

  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return true;
  }
  void* managed_state() override { return state_; }
  std::optional<std::string> pick_folder(std::string_view title,
                                         const std::filesystem::path& start_folder) override {
    std::lock_guard<std::mutex> l(mutex_);
    picker_titles_.emplace_back(title);
    picker_starts_.push_back(start_folder);
    if (picker_answers_.empty()) return std::nullopt;
    auto a = std::move(picker_answers_.front());
    picker_answers_.pop_front();
    return a;
  }
  std::string page_origin() const override { return origin_; }

  void set_state(void* state) { state_ = state; }
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  void queue_picker_answer(std::optional<std::string> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    picker_answers_.push_back(std::move(answer));
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  std::vector<std::string> picker_titles() const {
    std::lock_guard<std::mutex> l(mutex_);
    return picker_titles_;
  }
  std::vector<std::filesystem::path> picker_starts() const {
    std::lock_guard<std::mutex> l(mutex_);
    return picker_starts_;
  }
  AppHandle handle() { return AppHandle(this); }

 private:
  mutable std::mutex mutex_;
  void* state_;
  std::string origin_ = "app://localhost";
  std::vector<EmittedEvent> events_;
  std::deque<std::optional<std::string>> picker_answers_;
  std::vector<std::string> picker_titles_;
  std::vector<std::filesystem::path> picker_starts_;
};

// A reply channel that a test can wait on; only the first answer counts, later ones are counted.
class CapturedReply final : public Reply {
 public:
  void resolve(std::string value_json) override { set(true, std::move(value_json)); }
  void reject(std::string value_json) override { set(false, std::move(value_json)); }

  // Waits for the answer; nullopt on time-out. `ok` tells which path was used.
  struct Answer {
    bool ok;
    std::string json;
  };
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!cv_.wait_for(l, timeout, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
  }
  int answer_count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return count_;
  }

 private:
  void set(bool ok, std::string json) {
    std::lock_guard<std::mutex> l(mutex_);
    ++count_;
    if (!answer_) answer_ = Answer{ok, std::move(json)};
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

}  // namespace audiary::host::testing
