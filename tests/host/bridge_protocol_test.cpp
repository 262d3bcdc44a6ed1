// The bridge's message formats: what the native side accepts from the page and the scripts it
// builds for it.
#include "host/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace audiary::host::bridge {
namespace {

TEST(BridgeProtocol, ParsesBothCallForms) {
  struct Case {
    const char* text;
    const char* command;
    const char* args;  // the arguments' JSON text the handler sees
    bool raw;
  };
  const Case cases[] = {
      {R"({"cmd":"load_settings","args":{}})", "load_settings", "{}", false},
      // Member order is the page's, not sorted.
      {R"({"args":{"z":1,"a":[true,null]},"cmd":"x"})", "x", R"({"z":1,"a":[true,null]})", false},
      {R"({"cmd":"x"})", "x", "{}", false},
      {R"({"cmd":"x","args":null})", "x", "{}", false},
      {R"({"cmd":"x","args":[1,2]})", "x", "{}", false},
      {R"({"cmd":"x","args":"text"})", "x", "{}", false},
      // Raw form: every key but the three of the envelope is an argument, in order.
      {R"({"cmd":"search_lyrics","callback":4294967295,"error":0,"trackName":"a","duration":1.5})",
       "search_lyrics", R"({"trackName":"a","duration":1.5})", true},
      {R"({"callback":1,"args":{"k":1},"cmd":"x","error":2})", "x", R"({"args":{"k":1}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_call(c.text);
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->args_json, c.args);
    EXPECT_EQ(call->raw(), c.raw);
  }
  auto raw = parse_call(R"({"cmd":"x","callback":4294967295,"error":7})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw->callback, 4294967295u);
  EXPECT_EQ(*raw->error, 7u);
}

TEST(BridgeProtocol, RejectsMessagesThatNameNoCommand) {
  struct Case {
    const char* text;
    const char* error_contains;
  };
  const Case cases[] = {
      {"", "line 1"},                             // not JSON: the reader's message with its position
      {"{\"cmd\":", "line 1"},                    //
      {R"({"cmd":"a","cmd":"b"})", "duplicate"},  // the strict reader, not last-key-wins
      {"[1]", "not a JSON object"},
      {R"("load_settings")", "not a JSON object"},
      {R"({"args":{}})", "no `cmd`"},
      {R"({"cmd":5})", "no `cmd`"},
      // Raw form whose callbacks cannot be called back safely.
      {R"({"cmd":"x","callback":1})", "callback"},
      {R"({"cmd":"x","callback":-1,"error":2})", "callback"},
      {R"({"cmd":"x","callback":4294967296,"error":2})", "callback"},
      {R"({"cmd":"x","callback":1.5,"error":2})", "callback"},
      {R"({"cmd":"x","callback":"1","error":2})", "callback"},
      {R"({"cmd":"x","callback":"1);alert(1","error":2})", "callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_call(c.text);
    ASSERT_FALSE(call.has_value());
    EXPECT_NE(call.error().find(c.error_contains), std::string::npos) << call.error();
  }
}

TEST(BridgeProtocol, EventNamesAreRestrictedToScriptSafeCharacters) {
  for (const char* ok : {"scan_detail_progress", "duplicate_check_progress", "a:b-c_9", "X"})
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a\"b", "a\\b", "a]);alert(1);//", "é", "a.b", "a\nb"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(BridgeProtocol, OnlyValidJsonReachesAScript) {
  EXPECT_EQ(canonical_json(R"( { "b" : 1 , "a" : [ 1.0 , "x" ] } )").value(), R"({"b":1,"a":[1.0,"x"]})");
  for (const char* bad : {"", "1);alert(1", "{\"a\":1}{", "undefined", "{'a':1}"})
    EXPECT_FALSE(canonical_json(bad).has_value()) << bad;
  // Error texts from the host itself are always valid JSON strings, even from bytes that are not UTF-8.
  EXPECT_EQ(json_string("a\"b\n"), R"("a\"b\n")");
  EXPECT_TRUE(canonical_json(json_string("bad \xff byte")).has_value());
}

TEST(BridgeProtocol, ReplyEnvelopeCarriesTheValueAsItIs) {
  struct Case {
    bool ok;
    std::string value;
    const char* envelope;
  };
  const Case cases[] = {
      {true, R"({"z":1,"a":2})", R"({"ok":true,"value":{"z":1,"a":2}})"},
      {false, R"("command x not found")", R"({"ok":false,"error":"command x not found"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_envelope(c.ok, c.value), c.envelope);
    EXPECT_EQ(into_reply_envelope(c.ok, c.value), c.envelope);
  }
  // A large value is only named; the page fetches it under that path, which maps back to its number.
  EXPECT_EQ(streamed_reply_envelope(7), R"({"ok":true,"stream":"/__reply/7"})");
  EXPECT_EQ(streamed_reply_number("/__reply/7"), 7u);
  EXPECT_EQ(streamed_reply_number("/__reply/18446744073709551615"), std::nullopt);  // 20 digits
  EXPECT_EQ(streamed_reply_number("/__reply/1844674407370955161"), 1844674407370955161u);
  for (const char* other : {"/__reply/", "/__reply/07", "/__reply/7/", "/__reply/-1", "/__reply/7?x", "/index.html",
                            "/x/__reply/7"})
    EXPECT_EQ(streamed_reply_number(other), std::nullopt) << other;
}

TEST(BridgeProtocol, InjectsTheBridgeAsTheFirstScriptOfTheHead) {
  const std::string tag = "<script>" + std::string(script()) + "</script>";
  struct Case {
    std::string page;
    std::string expected;
  };
  const Case cases[] = {
      {"<!doctype html><html><head><script>page()</script></head></html>",
       "<!doctype html><html><head>" + tag + "<script>page()</script></head></html>"},
      {"<HTML><HEAD lang=\"en\"><title>t</title></HEAD>",
       "<HTML><HEAD lang=\"en\">" + tag + "<title>t</title></HEAD>"},
      // <header> is not the head.
      {"<body><header>x</header></body>", tag + "<body><header>x</header></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_into_page(c.page), c.expected);
}

}  // namespace
}  // namespace audiary::host::bridge
