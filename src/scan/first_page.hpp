#pragma once
// The first page of the library as the page lists it when it opens: by title (the file name where a
// track has none), then relative path, then place in the list, each text compared as the page's
// collator compares it (its locale, differences of base letters only, digit runs as numbers). The
// page draws it while the whole library is still on its way, and lists the whole once it is there.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library_records/track.hpp"

namespace audiary::scan {

// Positions of the first `count` tracks in that order (fewer in a smaller library). `locale` is a
// BCP 47 tag such as "zh-CN"; one the collation data does not know falls back to the root order.
std::expected<std::vector<std::size_t>, std::string> first_tracks_by_title(
    const std::vector<records::TrackV2>& tracks, std::string_view locale, std::size_t count);

// The reply of load_library_first_page: {"total":n,"tracks":[the first tracks]}, every character
// above U+007F written as a \u escape, as load_library_cache writes its reply.
std::expected<std::string, std::string> first_page_json(const std::vector<records::TrackV2>& tracks,
                                                        const std::vector<std::size_t>& first);

}  // namespace audiary::scan
