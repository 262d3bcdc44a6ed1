/*
 * Forwards the tracks to literal::group with an empty braced second argument and false, and
 * returns its result unchanged.
 */
#include "duplicates/literal_peer.hpp"

#include "duplicates/literal_grouping.hpp"

namespace audiary::duplicates::bench_peer {

DuplicateCheckResult literal_group(const std::vector<records::TrackV2>& tracks) {
  return literal::group(tracks, {}, false);
}

}  // namespace audiary::duplicates::bench_peer
