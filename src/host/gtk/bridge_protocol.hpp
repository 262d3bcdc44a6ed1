#pragma once
// The messages that cross the bridge between bridge.js and the native side, shared by the desktop
// window and the HTTP test host. Nothing here touches GTK.
//
// Page to host, as JSON text:
//   invoke form  {"cmd": name, "args": {...}}             answered by a reply envelope
//   raw form     {"cmd": name, "callback": u32, "error": u32, ...argument keys}
// Host to page:
//   reply envelope  {"ok":true,"value":<json>} or {"ok":false,"error":<json>}
//   streamed reply  {"ok":true,"stream":"/__reply/<n>"}: the desktop window's form for a large value,
//                   whose JSON text the page fetches from its own origin under that path
//   scripts built only from constants, validated integers and JSON we serialised ourselves.
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "host/app.hpp"

namespace audiary::host::bridge {

// The text of bridge.js.
std::string_view script();

// The global object bridge.js defines.
inline constexpr std::string_view kHostObject = "__AUDIARY__";
// Script message handler names of the desktop window.
inline constexpr const char* kInvokeHandler = "audiaryInvoke";
inline constexpr const char* kIpcHandler = "audiaryIpc";
inline constexpr const char* kWindowHandler = "audiaryWindow";

struct Call {
  std::string command;
  // The arguments object as JSON text, checked for syntax only: each member is read strictly by the
  // parameter that asks for it (main::Args), and a member nobody asks for cannot fail the call.
  std::string args_json = "{}";
  // Present for the raw form only.
  std::optional<std::uint32_t> callback;
  std::optional<std::uint32_t> error;
  bool raw() const { return callback.has_value(); }
};

// Reads either form. Text that is not JSON fails with the reader's message; the envelope's own
// members (cmd, args, callback, error) may not be given twice; args that are not an object become
// {}. A raw form needs both callbacks as unsigned 32-bit integers.
std::expected<Call, std::string> parse_call(std::string_view text);

std::string reply_envelope(bool ok, std::string_view value_json);
// The same envelope built in the value's own buffer: a library cache of 12 MB is moved along rather
// than copied into as much fresh memory (the writers leave room to spare).
std::string into_reply_envelope(bool ok, std::string value_json);

// A value this large reaches the desktop page through its own scheme rather than as a message reply:
// the engine turns a message reply into a script value on the window thread (1 s and more for 50 MB),
// while a scheme response is read in small pieces, one per main-loop turn. Below this size the message
// reply is the cheaper of the two for the page (ASCII JSON read and parsed: 88-109 ms per MB against
// 107-133 through the scheme, same run, loaded machine), so a library cache of 12 MB goes as one.
// Handing a value over as the JSON literal of an evaluated script measured slower still in the
// library page (12 MB: 1.5-2.5 s against 0.9-1.2 s as a message reply, interleaved runs): the engine
// parses such a script in full rather than as JSON.
inline constexpr std::size_t kStreamedReplyBytes = 16 << 20;
inline constexpr std::string_view kStreamedReplyPath = "/__reply/";
// {"ok":true,"stream":"/__reply/<n>"}
std::string streamed_reply_envelope(std::uint64_t n);
// The number of a streamed reply's path, when `path` is one.
std::optional<std::uint64_t> streamed_reply_number(std::string_view path);
// A text as a JSON string (invalid UTF-8 replaced), for error replies built by the host itself.
std::string json_string(std::string_view text);
// Re-serialises JSON text with our own writer, so that only JSON we produced reaches a script.
std::expected<std::string, std::string> canonical_json(std::string_view json_text);

// The text of an exception caught with catch (...).
std::string exception_text(std::exception_ptr e);

// Hands one invocation to the installed handler; when there is none, or it throws, the invocation is
// rejected here so that it is still answered exactly once.
void invoke_or_reject(const InvokeHandler& handler, AppHandle app, Invocation invocation);

// Event names are restricted so that they can be placed in a script as they are.
bool valid_event_name(std::string_view name);

// window["_<id>"](value), when that function exists, in order with the replies and events before it
// (through bridge.js). `value_json` must come from canonical_json.
std::string callback_script(std::uint32_t id, std::string_view value_json);

struct QueuedEvent {
  std::string name;          // valid_event_name
  std::string payload_json;  // from canonical_json
};
// One script that hands a batch of events, in order, to the page's listeners.
std::string event_batch_script(const std::vector<QueuedEvent>& events);
// One Server-Sent Events message: data: {"event":name,"payload":payload}
std::string event_stream_message(const QueuedEvent& event);

// The page with bridge.js inlined as the first script of its head (for the HTTP test host).
std::string inject_into_page(std::string_view html);

}  // namespace audiary::host::bridge
