#pragma once
// The code lists of the members of the last check's groups that had too many code classes for their
// similarities to go out with the reply: the page asks for the similarities of the rows it shows,
// and each answer costs those rows, never the group's square. They are held until the next check,
// or until the page lets them go with the result (release_duplicate_similarities).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "main/app_state.hpp"
#include "main/commands.hpp"

namespace audiary::duplicates {

using SharedCodes = std::shared_ptr<const std::vector<std::uint32_t>>;

struct HeldCodes {
  std::filesystem::path root;
  // Member path to its codes; members of one code class share one list.
  std::unordered_map<std::string, SharedCodes> by_path;
};

// Replaces what the last check held.
void hold_codes(HeldCodes codes);
// Lets them go: the page no longer shows that check's result.
void release_held_codes();

// For each of `row_paths`, the similarity of its codes to those of each of `file_paths`, as the last
// check held them: a JSON array of arrays, null where either has no codes held (a file outside those
// groups, or a library other than the stored root's). Answers "state poisoned" or "library root not
// set" as the other commands on the stored library do.
main::CommandResult get_duplicate_similarities(main::AppState& state, const std::vector<std::string>& file_paths,
                                               const std::vector<std::string>& row_paths);

}  // namespace audiary::duplicates
