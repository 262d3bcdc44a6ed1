/*
 * Keeps one shared snapshot of code lists per library root behind a mutex. hold_codes swaps in a
 * new snapshot and release_held_codes drops it. get_duplicate_similarities copies the pointer
 * under the lock, then builds its JSON matrix with no lock held, so a swap during a query never
 * frees lists that query is still reading.
 */
#include "duplicates/held_codes.hpp"

#include <mutex>
#include <utility>

#include "common/json/writer.hpp"
#include "duplicates/rules.hpp"
#include "main/library_root.hpp"

namespace audiary::duplicates {

namespace {

// Swapped whole under the lock; a query reads the list it took without holding it.
std::mutex held_mutex;
std::shared_ptr<const HeldCodes> held;

}  // namespace

void hold_codes(HeldCodes codes) {
  // The snapshot is allocated before the lock is taken, so the lock covers only the pointer swap.
  auto next = std::make_shared<const HeldCodes>(std::move(codes));
  std::lock_guard<std::mutex> l(held_mutex);
  held = std::move(next);
}

void release_held_codes() {
  std::shared_ptr<const HeldCodes> gone;
  {
    std::lock_guard<std::mutex> l(held_mutex);
    gone = std::move(held);
  }
  // A query still reading them keeps its own reference; the last one frees them, outside the lock.
}

main::CommandResult get_duplicate_similarities(main::AppState& state, const std::vector<std::string>& file_paths,
                                               const std::vector<std::string>& row_paths) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  std::shared_ptr<const HeldCodes> codes;
  {
    std::lock_guard<std::mutex> l(held_mutex);
    codes = held;
  }
  // A snapshot taken for a different library root counts as nothing held, so every cell of the
  // reply comes out null.
  if (codes && codes->root != *root) codes.reset();
  auto find = [&](const std::string& path) -> const std::vector<std::uint32_t>* {
    if (!codes) return nullptr;
    auto it = codes->by_path.find(path);
    return it == codes->by_path.end() ? nullptr : it->second.get();
  };
  std::vector<const std::vector<std::uint32_t>*> columns;
  columns.reserve(file_paths.size());
  for (const auto& p : file_paths) columns.push_back(find(p));
  std::string out = "[";
  for (std::size_t r = 0; r < row_paths.size(); ++r) {
    if (r != 0) out += ',';
    out += '[';
    const auto* row = find(row_paths[r]);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c != 0) out += ',';
      // A path with no held codes, on either side, gives null rather than a number. For example,
      // two rows and three files give [[a,b,c],[d,e,f]], and an unknown row fills its whole inner
      // array with nulls.
      if (row == nullptr || columns[c] == nullptr) {
        out += "null";
      } else {
        json::append_json_double(out, fingerprint_similarity(*row, *columns[c]));
      }
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace audiary::duplicates
