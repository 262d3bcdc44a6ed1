#include "main/settings.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "main/library_root.hpp"
#include "platform/platform.hpp"

namespace audiary::main {

namespace {

constexpr std::string_view kRecord = "struct Settings";

// The reason the bytes of a settings file are not a Settings (not UTF-8, or not by the reading rules),
// or none when they are.
std::optional<std::string> unparsable_reason(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) return std::string("stream did not contain valid UTF-8");
  auto settings = settings_from_json(bytes);
  if (!settings) return settings.error().text();
  return std::nullopt;
}

// A settings file that exists but cannot be parsed is moved aside before a new one replaces it: it
// may be the only record of the user's library folder. One that cannot be read at all (a folder in
// its place) is left to the write, which fails on it as well.
std::expected<void, std::string> keep_unparsable_settings(const std::filesystem::path& path) {
  if (!fs::exists(path)) return {};
  auto bytes = fs::read_file(path);
  if (!bytes) return {};
  auto reason = unparsable_reason(*bytes);
  if (!reason) return {};
  auto aside = fs::move_aside_corrupt(path);
  if (!aside) return std::unexpected("the unparsable file could not be moved aside: " + aside.error());
  std::fprintf(stderr, "%s\n",
               fmt::format("[ERROR] settings.json could not be parsed ({}); it was moved aside to {}", *reason,
                           text::path_to_text(*aside))
                   .c_str());
  return {};
}

json::Status read_root_value(json::Reader& r, Settings& s) {
  auto v = json::optional_string(r);
  if (!v) return std::unexpected(v.error());
  s.libraryRoot = std::move(*v);
  return {};
}

}  // namespace

json::Result<Settings> read_settings(json::Reader& r) {
  Settings s;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) {
    // The array form may leave its one field out: [] reads as a null root.
    if (auto st = r.begin_array(); !st) return std::unexpected(st.error());
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (auto st = read_root_value(r, s); !st) return std::unexpected(st.error());
      more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(r.error("trailing characters"));
    }
    return s;
  }
  static const std::array<json::Field<Settings>, 1> fields{{{"libraryRoot", false, &read_root_value}}};
  if (auto st = json::read_record(r, s, kRecord, fields); !st) return std::unexpected(st.error());
  return s;
}

json::Result<Settings> settings_from_json(std::string_view text) {
  json::Reader r(text);
  auto s = read_settings(r);
  if (!s) return s;
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return s;
}

std::expected<std::string, std::string> settings_to_json(const Settings& s, int indent) {
  std::string out;
  json::Writer w(out, indent);
  w.begin_object();
  w.key("libraryRoot");
  w.optional_string(s.libraryRoot);
  w.end_object();
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

std::filesystem::path resolve_app_data_dir() {
  namespace stdfs = std::filesystem;
  bool portable = fs::exists("portable");
  if (!portable) {
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
      portable = fs::exists(exe->parent_path() / "portable");
    }
  }
  std::error_code ec;
  if (portable) {
    // Always the working folder's `data`, also when the marker sits beside the executable.
    stdfs::path data("data");
    if (!fs::exists(data)) stdfs::create_directory(data, ec);
    return data;
  }
  stdfs::path dir = platform::roaming_app_data_dir().value_or(stdfs::path(".")) / "Audiary";
  if (!fs::exists(dir)) stdfs::create_directories(dir, ec);
  return dir;
}

std::expected<Settings, std::string> load_settings(AppState& state) {
  auto path = resolve_app_data_dir() / "settings.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Settings{};
  auto text = fs::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("read settings failed: {}", text.error()));
  auto settings = settings_from_json(*text);
  if (!settings) return std::unexpected(fmt::format("parse settings failed: {}", settings.error().text()));
  if (settings->libraryRoot) {
    auto trimmed = text::trim_unicode_whitespace(*settings->libraryRoot);
    if (!trimmed.empty()) (void)set_library_root(state, trimmed);
  }
  return std::move(*settings);
}

std::expected<void, std::string> save_settings(AppState& state, const Settings& next) {
  auto path = resolve_app_data_dir() / "settings.json";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create appdata dir failed: {}", fs::os_error_text(ec)));
  auto bytes = settings_to_json(next);
  if (!bytes) return std::unexpected(fmt::format("serialize settings failed: {}", bytes.error()));
  if (auto kept = keep_unparsable_settings(path); !kept) {
    return std::unexpected(fmt::format("write settings failed: {}", kept.error()));
  }
  // Atomic replacement: a failed write never leaves an empty file that loses the saved root.
  if (auto w = fs::write_file_atomic(path, *bytes); !w) {
    return std::unexpected(fmt::format("write settings failed: {}", w.error()));
  }
  if (next.libraryRoot) (void)set_library_root(state, *next.libraryRoot);
  return {};
}

void register_settings_commands(CommandTable& table) {
  table.add({"load_settings", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto s = load_settings(ctx.state);
               if (!s) return std::unexpected(s.error());
               return settings_to_json(*s, 0);
             }});
  table.add({"save_settings", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto next = ctx.args.record<Settings>("next", &read_settings);
               if (!next) return std::unexpected(next.error());
               if (auto s = save_settings(ctx.state, *next); !s) return std::unexpected(s.error());
               return reply_null();
             }});
}

}  // namespace audiary::main
