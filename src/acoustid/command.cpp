#include "acoustid/command.hpp"

#include <string>

#include "acoustid/fingerprint.hpp"
#include "common/fs.hpp"
#include "common/json/writer.hpp"

namespace audiary::acoustid {

main::CommandResult generate_acoust_id_command(std::string_view abs_path) {
  // A text holding NUL names no file: canonicalize refuses it.
  auto canonical = fs::canonicalize(std::filesystem::path(abs_path));
  if (!canonical) return std::unexpected(std::string("文件不存在"));
  // A folder, FIFO or device passes the existence test and is refused by the open, without blocking.
  auto fp = compute_acoustic_fingerprint(*canonical);
  if (!fp) return std::unexpected("声纹计算失败: " + fp.error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(fp->acoust_id);
  w.key("duration");
  w.f64(fp->duration);
  w.end_object();
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

void register_commands(main::CommandTable& table) {
  table.add({"generate_acoust_id_command", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto path = ctx.args.text("absPath");
               if (!path) return std::unexpected(std::move(path.error()));
               return generate_acoust_id_command(*path);
             }});
}

}  // namespace audiary::acoustid
