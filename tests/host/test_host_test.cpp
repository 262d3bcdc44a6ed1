// The HTTP test host over real loopback HTTP: invocations and their replies, the raw message form,
// the event stream, the folder-picker queue, window controls and the served page.
#include "host/testing/test_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host/gtk/bridge_protocol.hpp"
#include "host/http_client.hpp"

// The process environment, passed unchanged to posix_spawn so the spawned host runs with the same
// variables as this test.
extern char** environ;

namespace audiary::host::testing {
namespace {

// Served as /index.html; ServesThePageWithTheBridgeInjected compares the served page with
// bridge::inject_into_page of this exact text.
constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body></body></html>";

// State shared by the handlers and the test body, which run on different threads: counters are
// atomic, and the set and the vector are touched only under `mutex`.
struct Recorder {
  std::atomic<int> setup_runs{0};
  // Written by the setup hook; the one-at-a-time test expects every command thread to equal it.
  std::thread::id setup_thread;
  std::mutex mutex;
  std::set<std::thread::id> command_threads;
  // Commands running right now; a handler that finds it already above zero sets `overlapped`.
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> release_later;
  // A copyable shared_future, so each detached `later` worker holds its own copy while the test
  // keeps the promise and calls set_value once.
  std::shared_future<void> later_released = release_later.get_future().share();
  // Set after the `later` branch hands its reply away, so the test can poll for the moment the
  // handler has returned unanswered.
  std::atomic<bool> later_handler_returned{false};
  std::vector<std::string> recorded;  // the `name` of every "record" invocation, in dispatch order
};

// Both lambdas hold a reference to `rec`, so it must outlive the host built from this builder.
AppBuilder make_builder(Recorder& rec) {
  AppBuilder b;
  b.setup([&rec](AppHandle) -> std::expected<void, std::string> {
    rec.setup_thread = std::this_thread::get_id();
    ++rec.setup_runs;
    return {};
  });
  // Each branch answers before returning, hands the reply to a detached thread, or (for `drops`
  // and `throws`) leaves it unanswered; the host's replies for those two cases are asserted in
  // AnswersInvocationsWithTheExactReply.
  b.invoke_handler([&rec](AppHandle app, Invocation inv) {
    {
      std::lock_guard<std::mutex> l(rec.mutex);
      rec.command_threads.insert(std::this_thread::get_id());
    }
    // Increment first, then compare: of two handlers running at once, the second sees 2 and marks
    // the overlap.
    if (++rec.active > 1) rec.overlapped = true;
    // Decrements on every exit path, including the exception from `throws`, so a later command is
    // not counted as overlapping.
    struct Leave {
      Recorder& r;
      ~Leave() { --r.active; }
    } leave{rec};
    const std::string& cmd = inv.command;
    if (cmd == "echo") {
      // The tests expect `{}` back when args were an array or left out, and keys in the order they
      // were sent.
      inv.reply->resolve(bridge::canonical_json(inv.args_json).value());
    } else if (cmd == "fail") {
      inv.reply->reject(R"("boom")");
    } else if (cmd == "throws") {
      throw std::runtime_error("kaput");
    } else if (cmd == "drops") {
      // lets go of the reply without answering
    } else if (cmd == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens the window for overlap
      inv.reply->resolve("null");
    } else if (cmd == "later") {
      // The reply is copied into a thread that outlives this call and answers twice; only the
      // first answer, `late`, must reach the caller.
      std::thread([reply = inv.reply, released = rec.later_released] {
        released.wait();
        reply->resolve(R"("late")");
        reply->reject(R"("second answer")");
      }).detach();
      rec.later_handler_returned = true;
    } else if (cmd == "record") {
      {
        std::lock_guard<std::mutex> l(rec.mutex);
        // A missing `name` is recorded as an empty string; the vector keeps dispatch order for the
        // ordering test.
        rec.recorded.push_back(json::parse_value(inv.args_json)->value("name", ""));
      }
      inv.reply->resolve("null");
    } else if (cmd == "pick") {
      // Answered from the test host's picker queue; each call is also logged under test/calls with
      // this title and start folder.
      auto chosen = app.pick_folder("Choose Music Library Folder", "/music/start");
      inv.reply->resolve(chosen ? bridge::json_string(*chosen) : "null");
    } else if (cmd == "emit") {
      // `count` defaults to 0, which emits nothing and just resolves.
      int count = json::parse_value(inv.args_json)->value("count", 0);
      // Emits from a worker thread, not the handler's, and resolves only after every emit call has
      // returned.
      std::thread([app, count, reply = inv.reply] {
        for (int i = 0; i < count; ++i) app.emit("tick", "{\"n\":" + std::to_string(i) + "}");
        reply->resolve("null");
      }).detach();
    } else {
      // json_string quotes the text, so the reply's error reads e.g. command nope not found.
      inv.reply->reject(bridge::json_string("command " + cmd + " not found"));
    }
  });
  return b;
}

class TestHostTest : public ::testing::Test {
 protected:
  // A fresh host per test; a failed ASSERT here stops the test body from running with a null
  // host_.
  void SetUp() override {
    TestHostOptions options;
    // Only these two paths exist; any other returns nullopt, which the page test expects as a 404.
    options.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "/index.html") return Asset{kPage, "text/html; charset=utf-8"};
      if (path == "/LOGO.png") return Asset{"png", "image/png"};
      return std::nullopt;
    };
    auto started = TestHost::start(make_builder(rec_), AppConfig{}, options);
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
    // The base URL ends in '/', so routes are appended directly, e.g. base_ + "invoke".
    base_ = host_->base_url();
  }
  HttpResult invoke(const std::string& body) { return http("POST", base_ + "invoke", body); }

  // Declared before host_, so it is destroyed after it: the host's handlers hold a reference to
  // rec_.
  Recorder rec_;
  std::unique_ptr<TestHost> host_;
  std::string base_;
};

// Success and failure alike come back as HTTP 200 with an octet-stream body; the outcome is the
// JSON `ok` field.
TEST_F(TestHostTest, AnswersInvocationsWithTheExactReply) {
  struct Case {
    const char* body;
    const char* reply;
  };
  // In the raw form `cmd`, `callback` and `error` are left out of the arguments; a thrown
  // exception's what() becomes the error text.
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"z":1,"a":"é"}})", R"({"ok":true,"value":{"z":1,"a":"é"}})"},
      {R"({"cmd":"echo","args":[1]})", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"echo"})", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"fail","args":{}})", R"({"ok":false,"error":"boom"})"},
      {R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"command nope not found"})"},
      {R"({"cmd":"throws","args":{}})", R"({"ok":false,"error":"kaput"})"},
      {R"({"cmd":"drops","args":{}})", R"({"ok":false,"error":"command drops ended without a reply"})"},
      // The raw form over the same endpoint: its arguments are the other top-level keys.
      {R"({"cmd":"echo","callback":11,"error":12,"trackName":"t","duration":3})",
       R"({"ok":true,"value":{"trackName":"t","duration":3}})"},
      {R"({"cmd":"echo","callback":"x","error":12})",
       R"({"ok":false,"error":"ipc message needs `callback` and `error` as unsigned 32-bit integers"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"invoke message has no `cmd` text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = invoke(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(r.body, c.reply);
  }
}

// Empty, truncated, non-JSON and duplicate-key bodies all get 200; only ` at line ` in the message
// is checked, not its wording.
TEST_F(TestHostTest, InvalidEnvelopeIsRejectedWithTheParserMessage) {
  for (const char* body : {"", "{\"cmd\":", "not json", R"({"cmd":"a","cmd":"b"})"}) {
    SCOPED_TRACE(body);
    auto r = invoke(body);
    ASSERT_EQ(r.status, 200);
    auto reply = json::parse_value(r.body);
    ASSERT_TRUE(reply.has_value()) << r.body;
    EXPECT_EQ((*reply)["ok"], false);
    ASSERT_TRUE((*reply)["error"].is_string());
    EXPECT_NE((*reply)["error"].get<std::string>().find(" at line "), std::string::npos) << r.body;
  }
}

TEST_F(TestHostTest, AsynchronousReplyFromAnotherThreadAfterTheHandlerReturned) {
  // Run on its own thread because the request blocks until the worker answers.
  auto pending = std::async(std::launch::async, [&] { return invoke(R"({"cmd":"later","args":{}})"); });
  // The handler has returned while the connection still waits for its answer.
  while (!rec_.later_handler_returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 100 ms without an answer shows the request is still open at that point.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Other commands are served meanwhile.
  EXPECT_EQ(invoke(R"({"cmd":"echo","args":{"k":1}})").body, R"({"ok":true,"value":{"k":1}})");
  // Lets the detached worker answer; without it pending.get() below would never return.
  rec_.release_later.set_value();
  // Only the first answer counts.
  EXPECT_EQ(pending.get().body, R"({"ok":true,"value":"late"})");
}

// 24 concurrent `slow` calls, whose 5 ms sleep widens the chance of two running together; none may
// overlap, and all must run on the thread that ran setup.
TEST_F(TestHostTest, SetupRunsOnceAndCommandsRunOneAtATimeOnTheWindowThread) {
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < 24; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return invoke(R"({"cmd":"slow","args":{}})"); }));
  for (auto& c : calls) EXPECT_EQ(c.get().body, R"({"ok":true,"value":null})");
  EXPECT_EQ(rec_.setup_runs, 1);
  EXPECT_FALSE(rec_.overlapped);
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_EQ(rec_.command_threads, std::set<std::thread::id>{rec_.setup_thread});
}

// The page numbers its invocations; one that overtakes its predecessor on the way waits for it, as
// the desktop window's message channel keeps them in order.
TEST_F(TestHostTest, NumberedInvocationsAreDispatchedInThePagesOrder) {
  // The header carries a page label and a sequence number; `page-a 1` must wait for `page-a 0`.
  auto record = [&](const char* name, const std::string& order) {
    return http("POST", base_ + "invoke", std::string(R"({"cmd":"record","args":{"name":")") + name + "\"}}",
                "Audiary-Order: " + order);
  };
  // Sent first, on its own thread, since it blocks until `first` has been dispatched.
  auto second = std::async(std::launch::async, [&] { return record("second", "page-a 1"); });
  // Give the later one a head start (the order holds whether or not it arrives first).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record("first", "page-a 0").body, R"({"ok":true,"value":null})");
  EXPECT_EQ(second.get().body, R"({"ok":true,"value":null})");
  // Another page load counts on its own; one whose predecessors never come is not held forever.
  EXPECT_EQ(record("alone", "page-b 3").body, R"({"ok":true,"value":null})");
  std::lock_guard<std::mutex> l(rec_.mutex);
  // Dispatch order, not arrival order: `second` arrived about 300 ms before `first`.
  EXPECT_EQ(rec_.recorded, (std::vector<std::string>{"first", "second", "alone"}));
}

TEST_F(TestHostTest, EventStreamDeliversEveryEventFromAWorkerThreadInOrder) {
  EventStream stream(base_ + "events");
  // Waiting for the `: connected` line means the emits below start only after the stream is open.
  ASSERT_TRUE(
      stream.wait_for([](const std::string& t) { return t.find(": connected") != std::string::npos; }));
  constexpr int kCount = 2000;
  EXPECT_EQ(invoke(R"({"cmd":"emit","args":{"count":2000}})").body, R"({"ok":true,"value":null})");
  // The last frame, n = 1999; an event-stream frame ends with a blank line, hence the two
  // newlines.
  std::string last = "data: {\"event\":\"tick\",\"payload\":{\"n\":" + std::to_string(kCount - 1) + "}}\n\n";
  ASSERT_TRUE(stream.wait_for([&](const std::string& t) { return t.find(last) != std::string::npos; }));

  std::istringstream lines(stream.text());
  std::string line;
  int next = 0;
  while (std::getline(lines, line)) {
    // Only `data:` lines are checked, and each must carry the next n counting from 0.
    if (line.rfind("data: ", 0) != 0) continue;
    ASSERT_EQ(line, "data: {\"event\":\"tick\",\"payload\":{\"n\":" + std::to_string(next) + "}}");
    ++next;
  }
  EXPECT_EQ(next, kCount);
}

// Names with a space or newline and payloads that are empty or not one JSON value are refused, so
// no extra `data:` line can enter the stream.
TEST_F(TestHostTest, EmitRefusesWhatCannotBeSentSafely) {
  AppHandle app = host_->handle();
  EXPECT_TRUE(app.emit("scan_complete", R"({"total":1})"));
  EXPECT_FALSE(app.emit("bad name", "{}"));
  EXPECT_FALSE(app.emit("x\ndata: forged", "{}"));
  EXPECT_FALSE(app.emit("ok", "{\"a\":1}\n\ndata: {\"event\":\"forged\"}"));
  EXPECT_FALSE(app.emit("ok", ""));
  // The origin has no trailing slash; base_ is the origin plus '/'.
  EXPECT_EQ(app.page_origin() + "/", base_);
}

TEST_F(TestHostTest, FolderPickerAnswersFromTheQueueAndRecordsTitles) {
  // The queue takes JSON text: a string is a chosen folder and null a cancel; other types and
  // unparsable text get 400.
  EXPECT_EQ(http("POST", base_ + "test/picker", R"("/music/\u00e9")").status, 200);
  EXPECT_EQ(http("POST", base_ + "test/picker", "null").status, 200);
  EXPECT_EQ(http("POST", base_ + "test/picker", "42").status, 400);
  EXPECT_EQ(http("POST", base_ + "test/picker", "\"unterminated").status, 400);

  EXPECT_EQ(invoke(R"({"cmd":"pick"})").body, R"({"ok":true,"value":"/music/é"})");
  EXPECT_EQ(invoke(R"({"cmd":"pick"})").body, R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke(R"({"cmd":"pick"})").body, R"({"ok":true,"value":null})");  // queue empty: cancelled

  // The body is the action name; isMaximized answers true or false, other actions null, and
  // unknown ones 400.
  EXPECT_EQ(http("POST", base_ + "window", "maximize").body, "null");
  EXPECT_EQ(http("POST", base_ + "window", "isMaximized").body, "true");
  EXPECT_EQ(http("POST", base_ + "window", "toggleMaximize").body, "null");
  EXPECT_EQ(http("POST", base_ + "window", "isMaximized").body, "false");
  EXPECT_EQ(http("POST", base_ + "window", "close").body, "null");
  EXPECT_EQ(http("POST", base_ + "window", "explode").status, 400);

  // Logged in call order; the isMaximized queries and the rejected `explode` do not appear.
  auto calls = http("GET", base_ + "test/calls");
  EXPECT_EQ(calls.body,
            R"([{"call":"pick_folder","title":"Choose Music Library Folder","startFolder":"/music/start"},)"
            R"({"call":"pick_folder","title":"Choose Music Library Folder","startFolder":"/music/start"},)"
            R"({"call":"pick_folder","title":"Choose Music Library Folder","startFolder":"/music/start"},)"
            R"({"call":"maximize"},{"call":"toggleMaximize"},{"call":"close"}])");
  // The host keeps serving after a recorded close.
  EXPECT_EQ(invoke(R"({"cmd":"echo"})").status, 200);
}

// The root path and index.html serve the same injected page; invoke is POST only, so GET gives 404
// and PUT 405.
TEST_F(TestHostTest, ServesThePageWithTheBridgeInjected) {
  std::string expected = bridge::inject_into_page(kPage);
  for (const char* path : {"", "index.html"}) {
    auto r = http("GET", base_ + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, expected);
  }
  EXPECT_EQ(http("GET", base_ + "LOGO.png").body, "png");
  EXPECT_EQ(http("GET", base_ + "missing.js").status, 404);
  EXPECT_EQ(http("GET", base_ + "invoke").status, 404);
  EXPECT_EQ(http("PUT", base_ + "invoke").status, 405);
}

// No fixture here: the setup hook's error text becomes start()'s error.
TEST(TestHostSetup, FailingSetupHookFailsTheStart) {
  AppBuilder b;
  b.setup(
      [](AppHandle) -> std::expected<void, std::string> { return std::unexpected(std::string("no state")); });
  auto started = TestHost::start(b, AppConfig{}, TestHostOptions{});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "no state");
}

// The fake host must print its base URL as the first line, then `setup ran`, and keep serving
// until signalled.
TEST(TestHostProcess, PrintsItsBaseUrlFirstAndServesUntilKilled) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The executable under test, from a compile-time macro.
  const char* exe = AUDIARY_FAKE_TEST_HOST;
  char* argv[] = {const_cast<char*>(exe), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read() return 0 once the child exits instead of blocking.
  close(out[1]);

  // Reads one byte at a time up to a newline; at end of file or on error it returns what it has,
  // possibly empty.
  auto read_line = [&] {
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  };
  std::string first = read_line();
  ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
  // The assert above already stopped the test on an empty line, so back() has a character to read.
  ASSERT_EQ(first.back(), '/');
  EXPECT_EQ(read_line(), "setup ran");
  EXPECT_EQ(http("POST", first + "invoke", R"({"cmd":"echo","args":{"b":[1,2],"a":null}})").body,
            R"({"ok":true,"value":{"b":[1,2],"a":null}})");
  EXPECT_EQ(http("POST", first + "invoke", R"({"cmd":"fail","args":{}})").body,
            R"({"ok":false,"error":"fake failure"})");
  EXPECT_EQ(http("POST", first + "invoke", R"({"cmd":"load_settings","args":{}})").body,
            R"({"ok":false,"error":"command load_settings not found"})");

  int status = 0;
  // WNOHANG returns 0 while the child runs; a pid here means it exited on its own.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the host ended by itself";
  // SIGTERM, then a blocking waitpid to reap the child.
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  close(out[0]);
}

}  // namespace
}  // namespace audiary::host::testing
