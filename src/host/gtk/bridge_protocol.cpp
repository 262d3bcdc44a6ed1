#include "host/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace audiary::host::bridge {

namespace {

std::optional<std::uint32_t> u32_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  json::Value& message = *parsed;
  if (!message.is_object()) return std::unexpected(std::string("invoke message is not a JSON object"));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected(std::string("invoke message has no `cmd` text"));

  Call call;
  call.command = cmd->get<std::string>();
  if (message.contains("callback") || message.contains("error")) {
    call.callback = u32_member(message, "callback");
    call.error = u32_member(message, "error");
    if (!call.callback || !call.error)
      return std::unexpected(
          std::string("ipc message needs `callback` and `error` as unsigned 32-bit integers"));
    for (auto& [key, value] : message.items()) {
      if (key == "cmd" || key == "callback" || key == "error") continue;
      call.args[key] = std::move(value);
    }
  } else {
    auto args = message.find("args");
    if (args != message.end() && args->is_object()) call.args = std::move(*args);
  }
  return call;
}

std::string reply_envelope(bool ok, std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size() + 24);
  out += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += value_json;
  out += '}';
  return out;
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
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

std::string callback_script(std::uint32_t id, std::string_view value_json) {
  std::string out = "(function(){var f=window[\"_";
  out += std::to_string(id);
  out += "\"];if(typeof f===\"function\")f(";
  out += value_json;
  out += ");})();";
  return out;
}

std::string event_batch_script(const std::vector<QueuedEvent>& events) {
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
  out += "}\n\n";
  return out;
}

std::string inject_into_page(std::string_view html) {
  std::string tag = "<script>";
  tag += script();
  tag += "</script>";
  std::string lower(html.substr(0, std::min<std::size_t>(html.size(), 65536)));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "<head" followed by ">" or an attribute, not "<header".
  std::size_t at = std::string::npos;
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
