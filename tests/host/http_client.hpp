/*
 * A blocking HTTP helper and a background stream reader, both built on libcurl's easy interface.
 * http() makes one request per call and collects the body, status and content type into an
 * HttpResult. EventStream starts its transfer on its own thread in the constructor. Its write
 * callback appends to shared text under the mutex and wakes waiters. Its progress callback aborts
 * the transfer once the destructor sets stop_, so the join can return.
 */
#pragma once
// A small blocking HTTP client over libcurl for talking to the test host on loopback, and a reader
// of its Server-Sent Events stream.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace audiary::host::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::string content_type;
  // Empty when curl_easy_perform succeeded.
  std::string error;  // curl's, when the request did not complete
};

inline void curl_init_once() {
  // A function-local static is set up once even with concurrent callers; a failed init is kept and
  // never retried.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Returning the full byte count tells curl everything was taken; a smaller value would abort the
// transfer.
inline size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// `header` is one more request header ("Name: value"), when given.
inline HttpResult http(const std::string& method, const std::string& url, const std::string& body = {},
                       const std::string& header = {}) {
  curl_init_once();
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, since EventStream runs transfers off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = nullptr;
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // The extra header is sent only with POST; the list is attached in this branch alone.
    if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) r.error = curl_easy_strerror(code);
  // Read even after a failure; it stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type) r.content_type = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Reads GET /events on a thread of its own until destroyed.
class EventStream {
 public:
  explicit EventStream(std::string url) : url_(std::move(url)) {
    curl_init_once();
    // Started last, so run() sees every member already initialized.
    thread_ = std::thread([this] { run(); });
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  // Waits until `done(text so far)` holds; false on time-out.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(mutex_);
    // done is checked again, so a stream that finished before done held gives false, as a timeout
    // does.
    return cv_.wait_for(l, timeout, [&] { return done(text_) || finished_; }) && done(text_);
  }
  std::string text() {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
  }

 private:
  static size_t on_data(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<EventStream*>(self_ptr);
    std::lock_guard<std::mutex> l(self->mutex_);
    self->text_.append(data, size * n);
    self->cv_.notify_all();
    return size * n;
  }
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<EventStream*>(self_ptr)->stop_ ? 1 : 0;
  }
  void run() {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &EventStream::on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // Progress callbacks are off by default; enabling them lets on_progress see stop_ during a
    // quiet stream.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &EventStream::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // Any ending (server close, error or abort via stop_) sets finished_ below.
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::lock_guard<std::mutex> l(mutex_);
    finished_ = true;
    cv_.notify_all();
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace audiary::host::testing
