// The page's commands for library.json.
#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "common/json/writer.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/cache_page.hpp"
#include "scan/first_page.hpp"

namespace audiary::scan {

using records::LibraryCacheV2;
using records::write_library_cache_json;

namespace {

using library_store::LibraryFileView;

// The longest page the list offers.
constexpr int kMaxFirstPage = 100;

// The answer made of the cache as the page loads it: null without one, the load's failure text when
// it cannot be used.
main::CommandResult answer_from_cache(const std::filesystem::path& root,
                                      const std::function<main::CommandResult(const LibraryCacheV2&)>& answer) {
  main::CommandResult reply = main::reply_null();
  library_store::with_library_file(root, [&](const LibraryFileView& v) {
    auto cache = library_store::library_cache_of_view(v);
    if (!cache)
      reply = std::unexpected(std::move(cache.error()));
    else if (*cache != nullptr)
      reply = answer(**cache);
  });
  return reply;
}

}  // namespace

std::expected<std::optional<LibraryCacheV2>, std::string> load_library_cache(std::string_view library_root) {
  std::expected<std::optional<LibraryCacheV2>, std::string> out = std::optional<LibraryCacheV2>{};
  library_store::with_library_file(std::filesystem::path(std::string(library_root)), [&](const LibraryFileView& v) {
    auto cache = library_store::library_cache_of_view(v);
    if (!cache) {
      out = std::unexpected(std::move(cache.error()));
    } else if (*cache != nullptr) {
      out = std::optional<LibraryCacheV2>(**cache);
    }
  });
  return out;
}

void register_cache_commands(main::CommandTable& table) {
  table.add({"load_library_cache", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(std::move(arg.error()));
               // The page names the root; only the stored one is read.
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(std::move(root.error()));
               return answer_from_cache(*root, [](const LibraryCacheV2& cache) -> main::CommandResult {
                 // The compact form is the value form's encoding byte for byte; writing it directly
                 // spares a document tree several times the size of the file, and a copy of the cache.
                 std::string text;
                 if (auto s = write_library_cache_json(cache, text); !s) return std::unexpected(std::move(s.error()));
                 // The page reads the same value several times faster with no byte above 0x7F.
                 return json::ascii_json(text);
               });
             }});
  // The first page of the list as the page opens it, so that it can draw its first rows while the
  // whole library (load_library_cache, asked for next) is still on its way.
  table.add({"load_library_first_page", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(std::move(arg.error()));
               auto locale = ctx.args.text("locale");
               if (!locale) return std::unexpected(std::move(locale.error()));
               auto count = ctx.args.optional_number("count");
               if (!count) return std::unexpected(std::move(count.error()));
               if (!*count) return std::unexpected(ctx.args.missing("count"));
               const double n = **count;
               if (!(n >= 1 && n <= kMaxFirstPage) || n != static_cast<double>(static_cast<std::size_t>(n)))
                 return std::unexpected(
                     ctx.args.invalid("count", fmt::format("expected an integer from 1 to {}", kMaxFirstPage)));
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(std::move(root.error()));
               return answer_from_cache(*root, [&](const LibraryCacheV2& cache) -> main::CommandResult {
                 auto first = first_tracks_by_title(cache.tracks, *locale, static_cast<std::size_t>(n));
                 if (!first) return std::unexpected(std::move(first.error()));
                 return first_page_json(cache.tracks, *first);
               });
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
