#pragma once
// The similar partners of tracks, found on demand: the grouping pass asks only for the tracks that
// reach the fingerprint test, so a library whose tracks all fall into earlier groups compares none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "library_records/track.hpp"

namespace audiary::duplicates {

struct SimilarPartner {
  std::uint32_t b;  // library index, after the track asked about
  double similarity;
};

class SimilarPairSearch {
 public:
  // Keeps a view of `tracks`, which must outlive the search and stay unchanged.
  explicit SimilarPairSearch(std::span<const records::TrackV2> tracks);
  ~SimilarPairSearch();
  SimilarPairSearch(const SimilarPairSearch&) = delete;
  SimilarPairSearch& operator=(const SimilarPairSearch&) = delete;

  // Whether the partners of track a are known (always so for a track without acoustic id or codes).
  bool known(std::size_t a) const;
  // Finds the partners of the given tracks (library indices) on the process-wide pool; known ones
  // and those without acoustic id or codes are passed over.
  void find(std::span<const std::uint32_t> rows);
  // The same for every track, cheaper per pair than asking about them in parts.
  void find_all();
  // The tracks after a (library order) similar to it: non-empty acoustic ids that differ, non-empty
  // codes, similarity above 0.9. Ascending by index. Only once known.
  std::span<const SimilarPartner> partners(std::size_t a) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audiary::duplicates
