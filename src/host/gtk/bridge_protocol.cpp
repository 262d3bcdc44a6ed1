/*
 * Reads and writes the bridge's wire texts. parse_call turns a page message into a Call, and the
 * envelope helpers wrap a reply value. Streamed reply paths are built and read back by number. The
 * script and event builders splice only checked names and canonical JSON into fixed text.
 * inject_into_page inlines bridge.js for the test host, and invoke_or_reject makes sure a missing
 * or throwing handler still answers the invocation.
 */
#include "host/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/json/writer.hpp"

namespace audiary::host::bridge {

namespace {

using Members = std::vector<json::RawMember>;

// The one member named `key`; none when absent, an error at its second key when given twice.
std::expected<const json::RawMember*, std::string> envelope_member(std::string_view text, const Members& members,
                                                                   std::string_view key) {
  // The scan never stops early, so a second copy of the key is found wherever it sits, and the
  // error points just past that second key.
  const json::RawMember* found = nullptr;
  for (const auto& m : members) {
    if (m.key != key) continue;
    if (found != nullptr) {
      return std::unexpected(json::Reader(text).error_at(m.key_end, "duplicate field `" + m.key + "`").text());
    }
    found = &m;
  }
  return found;
}

std::optional<std::uint32_t> u32_value(const json::RawMember* member) {
  if (member == nullptr) return std::nullopt;
  json::Reader r(member->text);
  auto v = r.u32();
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view text) {
  auto members = json::object_members(text);
  if (!members) {
    // Well-formed JSON of another kind gets its own text; broken JSON the reader's message.
    json::Reader r(text);
    // skip plus finish succeeding means the text is valid JSON, such as an array or a number, but
    // not an object.
    if (r.skip() && r.finish()) return std::unexpected(std::string("invoke message is not a JSON object"));
    return std::unexpected(members.error().text());
  }
  // The envelope's own members are read strictly; the arguments are left to the parameters that read
  // them.
  auto cmd = envelope_member(text, *members, "cmd");
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  // An absent cmd becomes a null value, so it fails the string check below with the same message
  // as a cmd that is not text.
  auto name = *cmd ? json::parse_value((*cmd)->text) : json::Result<json::Value>(json::Value());
  if (!name || !name->is_string()) return std::unexpected(std::string("invoke message has no `cmd` text"));

  Call call;
  call.command = name->get<std::string>();
  // Either callback or error alone selects the raw form. One given without the other then fails
  // the check after the reads, because the absent one reads as none.
  const bool raw = std::any_of(members->begin(), members->end(),
                               [](const json::RawMember& m) { return m.key == "callback" || m.key == "error"; });
  if (raw) {
    auto callback = envelope_member(text, *members, "callback");
    if (!callback) return std::unexpected(std::move(callback.error()));
    auto error = envelope_member(text, *members, "error");
    if (!error) return std::unexpected(std::move(error.error()));
    call.callback = u32_value(*callback);
    call.error = u32_value(*error);
    if (!call.callback || !call.error)
      return std::unexpected(
          std::string("ipc message needs `callback` and `error` as unsigned 32-bit integers"));
    // Every other member is an argument, in the page's order, as it was written.
    std::string args = "{";
    for (const auto& m : *members) {
      if (m.key == "cmd" || m.key == "callback" || m.key == "error") continue;
      // A comma goes before every member except the first, since "{" alone has size 1.
      if (args.size() > 1) args += ',';
      json::append_json_string(args, m.key);  // a key read from JSON text is valid UTF-8
      args += ':';
      args += m.text;
    }
    args += '}';
    call.args_json = std::move(args);
    return call;
  }
  auto args = envelope_member(text, *members, "args");
  if (!args) return std::unexpected(std::move(args.error()));
  // Only the kind of the first token is looked at. Args that are null or an array keep the default
  // "{}".
  if (*args != nullptr) {
    json::Reader r((*args)->text);
    if (auto kind = r.peek(); kind && *kind == json::Kind::Object) call.args_json = std::string((*args)->text);
  }
  return call;
}

std::string reply_envelope(bool ok, std::string_view value_json) {
  std::string out;
  // The longer prefix, {"ok":false,"error":, is 20 characters, and the closing brace makes 21, so
  // 24 spare bytes avoid a reallocation.
  out.reserve(value_json.size() + 24);
  out += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += value_json;
  out += '}';
  return out;
}

std::string into_reply_envelope(bool ok, std::string value_json) {
  value_json.insert(0, ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)");
  value_json += '}';
  return value_json;
}

std::string streamed_reply_envelope(std::uint64_t n) {
  std::string out = R"({"ok":true,"stream":")";
  out += kStreamedReplyPath;
  out += std::to_string(n);
  out += "\"}";
  return out;
}

std::optional<std::uint64_t> streamed_reply_number(std::string_view path) {
  if (!path.starts_with(kStreamedReplyPath)) return std::nullopt;
  const std::string_view digits = path.substr(kStreamedReplyPath.size());
  // Leading zeros are refused so that each number has exactly one path: "/__reply/0" gives 0,
  // "/__reply/07" gives none. At most 19 digits always fit in 64 bits, because 10^19 - 1 is below
  // 2^64.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string json_string(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::expected<std::string, std::string> canonical_json(std::string_view json_text) {
  auto parsed = json::parse_value(json_text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return json::to_compact(*parsed);
}

bool valid_event_name(std::string_view name) {
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// For id 7 and value 1 this gives (function(h){if(h)h._callback(7,1);})(window.__AUDIARY__); and
// it does nothing when the global is not defined.
std::string callback_script(std::uint32_t id, std::string_view value_json) {
  std::string out = "(function(h){if(h)h._callback(";
  out += std::to_string(id);
  out += ',';
  out += value_json;
  out += ");})(window.";
  out += kHostObject;
  out += ");";
  return out;
}

std::string event_batch_script(const std::vector<QueuedEvent>& events) {
  // The 64 bytes cover the fixed wrapper text, and the 8 bytes per event cover its [" ", ] and
  // comma.
  std::size_t size = 64;
  for (const auto& e : events) size += e.name.size() + e.payload_json.size() + 8;
  std::string out;
  out.reserve(size);
  out += "(function(h){if(h)h._dispatch([";
  bool first = true;
  for (const auto& e : events) {
    if (!first) out += ',';
    first = false;
    out += "[\"";
    out += e.name;
    out += "\",";
    out += e.payload_json;
    out += ']';
  }
  out += "]);})(window.";
  out += kHostObject;
  out += ");";
  return out;
}

std::string event_stream_message(const QueuedEvent& event) {
  std::string out = "data: {\"event\":\"";
  out += event.name;
  out += "\",\"payload\":";
  out += event.payload_json;
  // The blank line ends the message for the event stream.
  out += "}\n\n";
  return out;
}

std::string inject_into_page(std::string_view html) {
  std::string tag = "<script>";
  tag += script();
  tag += "</script>";
  // Only the first 64 KiB is searched. Lower-casing one byte at a time keeps the offsets the same
  // as in html, so at can index the original text.
  std::string lower(html.substr(0, std::min<std::size_t>(html.size(), 65536)));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "<head" followed by ">" or an attribute, not "<header".
  std::size_t at = std::string::npos;
  // The search stops at the first "<head" followed by ">" or white space, so "<header>" is passed
  // over. If that tag has no ">", at stays unset.
  for (std::size_t p = lower.find("<head"); p != std::string::npos; p = lower.find("<head", p + 1)) {
    char next = p + 5 < lower.size() ? lower[p + 5] : '\0';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) {
      std::size_t close = lower.find('>', p);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out;
  out.reserve(html.size() + tag.size());
  // With no usable head tag, the script is put in front of the whole page.
  if (at == std::string::npos) {
    out += tag;
    out += html;
  } else {
    out += html.substr(0, at);
    out += tag;
    out += html.substr(at);
  }
  return out;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void invoke_or_reject(const InvokeHandler& handler, AppHandle app, Invocation invocation) {
  // The reply is copied before the invocation is moved into the handler, so it can still be
  // rejected after a throw.
  auto reply = invocation.reply;
  if (!handler) {
    reply->reject(json_string("command " + invocation.command + " not found"));
    return;
  }
  try {
    handler(app, std::move(invocation));
  } catch (...) {
    reply->reject(json_string(exception_text(std::current_exception())));
  }
}

}  // namespace audiary::host::bridge
