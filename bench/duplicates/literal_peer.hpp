#pragma once
// The straightforward quadratic grouping of the tests, built on its own with every instruction this
// processor has: the peer the grouping pass is measured against.
#include <vector>

#include "duplicates/records.hpp"
#include "library_records/track.hpp"

namespace audiary::duplicates::bench_peer {

DuplicateCheckResult literal_group(const std::vector<records::TrackV2>& tracks);

}  // namespace audiary::duplicates::bench_peer
