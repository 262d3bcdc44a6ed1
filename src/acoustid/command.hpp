#pragma once
// The single-file acoustic id command.
#include <string_view>

#include "main/commands.hpp"

namespace audiary::acoustid {

// generate_acoust_id_command: {"absPath": text} -> {"id": acoust_id, "duration": seconds}.
// "文件不存在" when the path names nothing; "声纹计算失败: {}" with the fingerprint's error otherwise.
// Writes nothing and consults no library state.
main::CommandResult generate_acoust_id_command(std::string_view abs_path);

void register_commands(main::CommandTable& table);

}  // namespace audiary::acoustid
