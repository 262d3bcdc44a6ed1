/*
 * Tests the command dispatcher on its own. A Dispatch fixture holds a command table, an app state
 * and a fake app, and each call wraps a command name and argument JSON in an invocation, runs
 * dispatch_invoke, and waits for the captured reply. The echo commands each read one argument kind
 * and send back what they read, so case tables can compare the ok flag and the answer JSON for
 * every input. Further tests cover whole bridge messages, unknown names, non-object arguments,
 * asynchronous commands and handlers that throw or produce text that cannot be encoded.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "host/gtk/bridge_protocol.hpp"
#include "host/testing/fake_app.hpp"
#include "main/commands.hpp"
#include "main/settings.hpp"

namespace audiary::main {
namespace {

using host::testing::CapturedReply;
using host::testing::FakeApp;

// One table, state and fake app per test, so commands added by one test never reach another; the
// fake app is built from the state's address, so `state` must be declared before it.
struct Dispatch {
  CommandTable table;
  AppState state;
  FakeApp app{&state};

  // Blocks until the command answers, whether the dispatcher answers inline or from a task, and
  // checks that exactly one answer arrived.
  CapturedReply::Answer call(const std::string& name, const std::string& args_json) {
    auto reply = std::make_shared<CapturedReply>();
    dispatch_invoke(table, state, app.handle(), host::Invocation{name, args_json, {"main"}, reply});
    auto answer = reply->wait();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(reply->answer_count(), 1);
    // If no answer came, a failure with "<no answer>" is returned, so the caller's comparisons
    // fail with readable text instead of the test dereferencing an empty optional.
    return answer.value_or(CapturedReply::Answer{false, "<no answer>"});
  }
};

// Each kind echoes what it read, so the table shows both accepted values and argument errors.
void add_echo_commands(CommandTable& t) {
  // Turns an argument reader into a handler: a reader error becomes the command's error, which the
  // dispatcher words as the "invalid args `key` for command `name`" texts in the cases, and a
  // value read becomes the reply.
  auto echo = [](auto read) {
    return [read](CommandContext& c) -> CommandResult {
      auto v = read(c.args);
      if (!v) return std::unexpected(v.error());
      return reply_value(*v);
    };
  };
  t.add({"text", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.text("absPath");
           if (!v) return std::unexpected(v.error());
           return json::Value(*v);
         })});
  t.add({"opt_text", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.optional_text("title");
           if (!v) return std::unexpected(v.error());
           return *v ? json::Value(**v) : json::Value("<none>");
         })});
  t.add({"opt_number", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.optional_number("duration");
           if (!v) return std::unexpected(v.error());
           // The number is read as a floating value, so 215 echoes as "215.0" while the string
           // "215" is refused.
           return *v ? json::Value(**v) : json::Value("<none>");
         })});
  t.add({"boolean", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.boolean("deleteLyric");
           if (!v) return std::unexpected(v.error());
           return json::Value(*v);
         })});
  t.add({"list", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.text_list("filePaths");
           if (!v) return std::unexpected(v.error());
           return json::Value(*v);
         })});
  t.add({"map", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto v = a.optional_text_map("mergeTagsFor");
           if (!v) return std::unexpected(v.error());
           if (!*v) return json::Value("<none>");
           json::Value o = json::Value::object();
           for (auto& [k, val] : **v) o[k] = val;
           return o;
         })});
  // groupId is read before reason, so a message lacking groupId and holding a bad reason reports
  // only the groupId error, as one of the cases expects.
  t.add({"reason", Mode::Sync, echo([](const Args& a) -> ArgResult<json::Value> {
           auto g = a.text("groupId");
           if (!g) return std::unexpected(g.error());
           auto v = a.duplicate_reason("reason");
           if (!v) return std::unexpected(v.error());
           return json::Value(*v);
         })});
}

TEST(Dispatcher, ArgumentKindMatrix) {
  Dispatch d;
  add_echo_commands(d.table);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;
  };
  // Keys and variant names match exactly: "AbsPath" counts as a missing absPath and "FileHash" as
  // an unknown variant. Members no reader asks for, such as "state", are ignored, and a variant
  // may also be given as an object with one key holding null.
  const Case cases[] = {
      {"text", R"({"absPath":"/a b.mp3","state":1})", true, R"("/a b.mp3")"},
      {"text", R"({})", false,
       R"("invalid args `absPath` for command `text`: command text missing required key absPath")"},
      {"text", R"({"absPath":null})", false,
       R"("invalid args `absPath` for command `text`: invalid type: null, expected a string")"},
      {"text", R"({"absPath":5})", false,
       R"("invalid args `absPath` for command `text`: invalid type: integer `5`, expected a string")"},
      {"text", R"({"AbsPath":"x"})", false,
       R"("invalid args `absPath` for command `text`: command text missing required key absPath")"},
      {"opt_text", R"({})", true, R"("<none>")"},
      {"opt_text", R"({"title":null})", true, R"("<none>")"},
      {"opt_text", R"({"title":""})", true, R"("")"},
      {"opt_text", R"({"title":["x"]})", false,
       R"("invalid args `title` for command `opt_text`: invalid type: sequence, expected a string")"},
      {"opt_number", R"({"duration":215})", true, "215.0"},
      {"opt_number", R"({"duration":1.5})", true, "1.5"},
      {"opt_number", R"({"duration":"215"})", false,
       R"("invalid args `duration` for command `opt_number`: invalid type: string \"215\", expected f64")"},
      {"boolean", R"({"deleteLyric":true})", true, "true"},
      {"boolean", R"({"deleteLyric":null})", false,
       R"("invalid args `deleteLyric` for command `boolean`: invalid type: null, expected a boolean")"},
      {"boolean", R"({"deleteLyric":0})", false,
       R"("invalid args `deleteLyric` for command `boolean`: invalid type: integer `0`, expected a boolean")"},
      {"list", R"({"filePaths":["a","b"]})", true, R"(["a","b"])"},
      {"list", R"({"filePaths":[]})", true, "[]"},
      {"list", R"({"filePaths":["a",1]})", false,
       R"("invalid args `filePaths` for command `list`: invalid type: integer `1`, expected a string")"},
      {"list", R"({"filePaths":{}})", false,
       R"("invalid args `filePaths` for command `list`: invalid type: map, expected a sequence")"},
      {"map", R"({})", true, R"("<none>")"},
      {"map", R"({"mergeTagsFor":{"b":"2","a":"1"}})", true, R"({"b":"2","a":"1"})"},
      {"map", R"({"mergeTagsFor":{"a":1}})", false,
       R"("invalid args `mergeTagsFor` for command `map`: invalid type: integer `1`, expected a string")"},
      {"reason", R"({"groupId":"g","reason":"fileHash"})", true, R"("fileHash")"},
      {"reason", R"({"reason":"FileHash"})", false,
       R"("invalid args `groupId` for command `reason`: command reason missing required key groupId")"},
      {"reason", R"({"groupId":"g","reason":"FileHash"})", false,
       R"("invalid args `reason` for command `reason`: unknown variant `FileHash`, expected one of `fileHash`, `acoustId`, `metadata`, `fileName`, `fingerprintSimilar`")"},
      {"reason", R"({"groupId":"g"})", false,
       R"("invalid args `reason` for command `reason`: command reason missing required key reason")"},
      // The unit form of a variant: an object naming it, holding null.
      {"reason", R"({"groupId":"g","reason":{"acoustId":null}})", true, R"("acoustId")"},
      {"reason", R"({"groupId":"g","reason":{"AcoustId":null}})", false,
       R"("invalid args `reason` for command `reason`: unknown variant `AcoustId`, expected one of `fileHash`, `acoustId`, `metadata`, `fileName`, `fingerprintSimilar`")"},
      {"reason", R"({"groupId":"g","reason":{"acoustId":1}})", false,
       R"("invalid args `reason` for command `reason`: invalid type: integer `1`, expected unit")"},
      {"reason", R"({"groupId":"g","reason":{}})", false,
       R"("invalid args `reason` for command `reason`: invalid length 0, expected map with a single key")"},
      {"reason", R"({"groupId":"g","reason":{"acoustId":null,"fileHash":null}})", false,
       R"("invalid args `reason` for command `reason`: invalid length 2, expected map with a single key")"},
      {"reason", R"({"groupId":"g","reason":null})", false,
       R"("invalid args `reason` for command `reason`: invalid type: null, expected enum DuplicateReason")"},
      {"reason", R"({"groupId":"g","reason":["fileHash"]})", false,
       R"("invalid args `reason` for command `reason`: invalid type: sequence, expected enum DuplicateReason")"},
  };
  // Each case goes through d.call, so every case also checks that its invocation was answered
  // exactly once.
  for (const auto& c : cases) {
    auto a = d.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.json, c.answer) << c.command << " " << c.args;
  }
}

// Whole messages as the page sends them, through the bridge's envelope reader: a member that no
// parameter reads is checked for JSON syntax only, and a fault inside a member that is read is that
// argument's error.
TEST(Dispatcher, OnlyTheMembersThatParametersReadAreReadStrictly) {
  Dispatch d;
  add_echo_commands(d.table);
  // Reads "next" as a whole record with read_settings and answers its libraryRoot, or null if it
  // has none.
  d.table.add({"settings", Mode::Sync, [](CommandContext& c) -> CommandResult {
                 auto next = c.args.record<Settings>("next", &read_settings);
                 if (!next) return std::unexpected(next.error());
                 return reply_value(next->libraryRoot ? json::Value(*next->libraryRoot) : json::Value(nullptr));
               }});
  // Two hundred nested empty arrays in a member no parameter reads; the case expects the call to
  // succeed regardless.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string message;
    bool ok;
    std::string answer;
  };
  // The fourth and seventh messages put absPath at the top level, beside callback and error, with
  // no args member, and the command still reads it. The columns in the duplicate errors count
  // within the member's own text, not the whole message: in {"absPath":"/a","absPath":"/b"} the
  // second key ends at column 25, so column 26 is reported, and in {"a":"1","a":"2"} column 13.
  const Case cases[] = {
      {R"({"cmd":"text","args":{"absPath":"/a","x":1,"x":2}})", true, R"("/a")"},
      {R"({"cmd":"text","args":{"x":{"k":1,"k":[2]},"absPath":"/a"}})", true, R"("/a")"},
      {R"({"cmd":"text","args":{"absPath":"/a","deep":)" + deep + "}}", true, R"("/a")"},
      {R"({"cmd":"text","callback":1,"error":2,"x":1,"absPath":"/a","x":2})", true, R"("/a")"},
      {R"({"cmd":"settings","args":{"next":{"libraryRoot":"/a"},"next2":{"a":1,"a":1}}})", true, R"("/a")"},
      // A member that is read, given twice: neither text is taken.
      {R"({"cmd":"text","args":{"absPath":"/a","absPath":"/b"}})", false,
       R"("invalid args `absPath` for command `text`: duplicate field `absPath` at line 1 column 26")"},
      {R"({"cmd":"text","callback":1,"error":2,"absPath":"/a","absPath":"/b"})", false,
       R"("invalid args `absPath` for command `text`: duplicate field `absPath` at line 1 column 26")"},
      // A record argument is read by its own strict reader, and its faults are that argument's.
      {R"({"cmd":"settings","args":{"next":{"libraryRoot":"/a","libraryRoot":"/b"}}})", false,
       R"("invalid args `next` for command `settings`: duplicate field `libraryRoot` at line 1 column 34")"},
      {R"({"cmd":"map","args":{"mergeTagsFor":{"a":"1","a":"2"}}})", false,
       R"("invalid args `mergeTagsFor` for command `map`: duplicate field `a` at line 1 column 13")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // parse_call splits the envelope into a command name and argument text, and d.call then
    // dispatches them as the page's call would be.
    auto call = host::bridge::parse_call(c.message);
    ASSERT_TRUE(call.has_value()) << call.error();
    auto a = d.call(call->command, call->args_json);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.answer);
  }
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
  Dispatch d;
  add_echo_commands(d.table);
  // Case, a trailing space, a prefix and the empty name all miss, as does load_settings, which
  // this table never added.
  for (std::string name : {"Text", "text ", "tex", "", "load_settings"}) {
    auto a = d.call(name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"command " + name + " not found\"");
  }
}

TEST(Dispatcher, NonObjectArgumentsReadAsEmpty) {
  Dispatch d;
  add_echo_commands(d.table);
  // An array has no members, so the optional title reads as absent and the call succeeds instead
  // of failing on the argument's type.
  auto a = d.call("opt_text", "[1,2]");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("<none>")");
}

TEST(Dispatcher, AsyncCommandAnswersFromItsOwnThreadAfterDispatchReturns) {
  Dispatch d;
  std::thread::id handler_thread;
  // Holds the handler in a spin until the test has checked that dispatch_invoke returned without
  // an answer.
  std::atomic<bool> released{false};
  d.table.add({"slow", Mode::Async, [&](CommandContext& c) -> CommandResult {
                 handler_thread = std::this_thread::get_id();
                 while (!released.load()) std::this_thread::yield();
                 auto v = c.args.text("trackName");
                 if (!v) return std::unexpected(v.error());
                 return reply_value(*v);
               }});
  auto reply = std::make_shared<CapturedReply>();
  // Called directly instead of through d.call, because d.call would block on the answer that only
  // arrives after `released` is set.
  dispatch_invoke(d.table, d.state, d.app.handle(),
                  host::Invocation{"slow", R"({"trackName":"x"})", {"main"}, reply});
  // The dispatcher returned while the handler still waits: no answer yet.
  EXPECT_EQ(reply->answer_count(), 0);
  // Releasing the handler lets it read trackName and answer from its own thread, which reply->wait
  // picks up.
  released = true;
  auto a = reply->wait();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, R"("x")");
  // The handler recorded its thread id, and it must differ from the test's thread, which made the
  // call.
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  // Argument errors of an asynchronous command come from its task too.
  auto a2 = d.call("slow", "{}");
  // The missing key is only found when the task runs, so the error comes back as the task's
  // answer.
  EXPECT_EQ(a2.json, R"("invalid args `trackName` for command `slow`: command slow missing required key trackName")");
}

TEST(Dispatcher, EveryInvocationIsAnsweredOnce) {
  Dispatch d;
  // A thrown exception becomes a failure answer reading "command <name> failed: <what>", for
  // synchronous and asynchronous commands alike.
  d.table.add({"throws", Mode::Sync, [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); }});
  d.table.add({"throws_async", Mode::Async,
               [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); }});
  // These two bytes are not valid UTF-8, so encoding the reply fails, and the test expects a
  // failure answer whose text mentions UTF-8 in place of the reply.
  d.table.add({"bad_utf8", Mode::Sync, [](CommandContext&) -> CommandResult {
                 return reply_value(json::Value(std::string("\xff\xfe")));
               }});
  d.table.add({"bad_error_text", Mode::Sync,
               [](CommandContext&) -> CommandResult { return std::unexpected(std::string("bad \xff")); }});
  EXPECT_EQ(d.call("throws", "{}").json, R"("command throws failed: boom")");
  EXPECT_EQ(d.call("throws_async", "{}").json, R"("command throws_async failed: boom")");
  auto enc = d.call("bad_utf8", "{}");
  EXPECT_FALSE(enc.ok);
  EXPECT_NE(enc.json.find("UTF-8"), std::string::npos) << enc.json;
  // The invalid byte in the error text comes back as the replacement character U+FFFD, encoded as
  // EF BF BD, so the answer is still valid JSON.
  EXPECT_EQ(d.call("bad_error_text", "{}").json, "\"bad \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace audiary::main
