#pragma once
// settings.json in the application data folder (portable `data`, or `Audiary` in the roaming folder).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/reader.hpp"
#include "main/commands.hpp"

namespace audiary::main {

struct Settings {
  std::optional<std::string> libraryRoot;
};

// Object form, or an array of at most one element; "struct Settings" in type mismatches.
json::Result<Settings> read_settings(json::Reader& r);
json::Result<Settings> settings_from_json(std::string_view text);
// indent 2 is the file layout: {\n  "libraryRoot": ...\n}, no final line break; 0 is compact.
std::expected<std::string, std::string> settings_to_json(const Settings& s, int indent = 2);

// Resolved anew at every call; tries to create the folder when it is missing.
std::filesystem::path resolve_app_data_dir();

std::expected<Settings, std::string> load_settings(AppState& state);
std::expected<void, std::string> save_settings(AppState& state, const Settings& next);

void register_settings_commands(CommandTable& table);

}  // namespace audiary::main
