#pragma once
// The owners of this process, one per library root, and the background thread that folds each
// owner's journal when a burst of commands ends.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace audiary::library_store {

class Owner;

// The owner of the library at `root` (its canonical form when it has one), made at its first use and
// never freed: the fold thread and commands may still use it while the process exits.
Owner& owner_for(const std::filesystem::path& root);

// A burst ends after this much quiet; a long one is still folded every few seconds, and at once when
// its journal grows past a few megabytes.
inline constexpr long kDefaultQuietMs = 300;
inline constexpr std::int64_t kMaxAgeMs = 3000;
inline constexpr std::size_t kFoldAtBytes = 4u << 20;

// When a journal whose first pending line came at `first_pending_ms` and that holds `pending_bytes`
// should be folded, a change having come at `now` (steady clock, ms; never 0).
std::int64_t fold_due_ms(std::int64_t now, std::int64_t first_pending_ms, std::size_t pending_bytes);

// Tells the fold thread (started at the first call) that an owner's due time came earlier.
void wake_fold_thread();

// Stops the background fold (0) or sets its quiet period in ms (the default is restored by -1).
void set_quiet_ms(long ms);
// Runs `forget` on every owner under its lock.
void forget_all_owners();

}  // namespace audiary::library_store
