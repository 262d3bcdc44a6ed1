#include "media/commands.hpp"

#include <optional>
#include <string>

namespace audiary::media {

namespace {

main::CommandResult media_base_url(main::CommandContext& ctx) {
  std::optional<std::string> url;
  {
    auto lock = ctx.state.media_url.lock();
    if (!lock) return std::unexpected(lock.error());
    url = **lock;
  }
  if (!url || url->empty()) return std::unexpected(std::string("media server not started"));
  return main::reply_value(json::Value(*url));
}

}  // namespace

void register_commands(main::CommandTable& table) {
  table.add(main::Command{"media_base_url", main::Mode::Sync, media_base_url});
}

}  // namespace audiary::media
