// The scan module's commands.
#include "library_records/library_cache.hpp"
#include "main/commands.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

// Adds the cache commands first, then the asynchronous scan and the synchronous running check;
// each handler passes any failure on as its own error.
void register_commands(main::CommandTable& table) {
  register_cache_commands(table);
  table.add({"scan_library_v2_command", main::Mode::Async, [](main::CommandContext& ctx) -> main::CommandResult {
               auto root = ctx.args.text("libraryRoot");
               // A missing or non-text libraryRoot answers that error, and no scan starts.
               if (!root) return std::unexpected(std::move(root.error()));
               return scan_library_v2_command(ctx.state, *root, ctx.app);
             }});
  table.add(
      {"is_library_scan_running", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
         auto running = stored_root_scan_running(ctx.state);
         if (!running) return std::unexpected(std::move(running.error()));
         // Answers the text "true" or "false"; a lookup failure such as "state poisoned" becomes
         // the error.
         return std::string(*running ? "true" : "false");
       }});
}

}  // namespace audiary::scan
