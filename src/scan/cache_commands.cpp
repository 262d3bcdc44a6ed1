// The page's commands for library.json.
#include "common/json/writer.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/cache_page.hpp"
#include "scan/library_cache.hpp"
#include "scan/library_file.hpp"

namespace audiary::scan {

void register_cache_commands(main::CommandTable& table) {
  table.add({"load_library_cache", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(std::move(arg.error()));
               // The page names the root; only the stored one is read.
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(std::move(root.error()));
               main::CommandResult reply = main::reply_null();
               with_library_file(*root, [&](const LibraryFileView& v) {
                 auto cache = library_cache_of_view(v);
                 if (!cache) {
                   reply = std::unexpected(std::move(cache.error()));
                   return;
                 }
                 if (*cache == nullptr) return;
                 // The compact form is the value form's encoding byte for byte; writing it directly
                 // spares a document tree several times the size of the file, and a copy of the cache.
                 std::string text;
                 if (auto s = write_library_cache_json(**cache, text); !s) {
                   reply = std::unexpected(std::move(s.error()));
                   return;
                 }
                 // The page reads the same value several times faster with no byte above 0x7F.
                 reply = json::ascii_json(text);
               });
               return reply;
             }});
  table.add({"save_library_cache", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(std::move(arg.error()));
               auto cache = ctx.args.record<LibraryCache>("cache", &library_cache_from_json);
               if (!cache) return std::unexpected(std::move(cache.error()));
               // The page names the root; only the stored one is written.
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(std::move(root.error()));
               if (auto s = save_library_cache(root->native(), *cache); !s) return std::unexpected(std::move(s.error()));
               return main::reply_null();
             }});
}

}  // namespace audiary::scan
