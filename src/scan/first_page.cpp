/*
 * Finds the tracks the page shows first and writes them as its reply. first_tracks_by_title builds
 * a collator for the locale, then orders a list of positions rather than the tracks, so no record
 * is copied or moved. first_page_json must be given that same track vector with those positions:
 * it reads each track through them and reports the whole library's size as the total.
 */
#include "scan/first_page.hpp"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "common/json/writer.hpp"

namespace audiary::scan {

using records::TrackV2;
using records::write_track_v2_json;

namespace {

// unique_ptr releases the collator with ucol_close, so each error return after the open frees it
// too.
struct CollatorClose {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using Collator = std::unique_ptr<UCollator, CollatorClose>;

// The collator an engine makes for Intl.Collator(locale, {sensitivity: "base", numeric: true}):
// primary strength, numeric ordering, canonical equivalence.
std::expected<Collator, std::string> page_collator(std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  char name[ULOC_FULLNAME_CAPACITY] = {};
  const std::string tag(locale);
  int32_t parsed = 0;
  // `parsed` reports how many characters of the tag were taken; a tag only partly consumed is
  // refused rather than read as its valid beginning.
  uloc_forLanguageTag(tag.c_str(), name, sizeof name, &parsed, &status);
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) {
    // Not a language tag: the root order, as for a locale without data of its own.
    name[0] = '\0';
  }
  // Reset, since a failed parse leaves the status failing and ICU calls do nothing when handed a
  // failed status.
  status = U_ZERO_ERROR;
  Collator c(ucol_open(name, &status));
  if (U_FAILURE(status) || !c)
    return std::unexpected(std::string("collator unavailable: ") + u_errorName(status));
  // The three calls share one status; after a failure the later ones do nothing, so the single
  // check below catches the first error.
  ucol_setAttribute(c.get(), UCOL_STRENGTH, UCOL_PRIMARY, &status);
  ucol_setAttribute(c.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("collator unavailable: ") + u_errorName(status));
  return c;
}

// Answers a reference into the track, so comparing copies no text.
const std::string& title_key(const TrackV2& t) { return t.title && !t.title->empty() ? *t.title : t.name; }

}  // namespace

std::expected<std::vector<std::size_t>, std::string> first_tracks_by_title(const std::vector<TrackV2>& tracks,
                                                                           std::string_view locale,
                                                                           std::size_t count) {
  auto collator = page_collator(locale);
  if (!collator) return std::unexpected(std::move(collator.error()));
  UCollator* c = collator->get();
  const auto compare = [c](const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    return ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), &status);
  };
  // Ties on key and path fall to the index, which makes the order strict and the same on every
  // run, since partial_sort is not stable.
  const auto before = [&](std::size_t i, std::size_t j) {
    if (const UCollationResult r = compare(title_key(tracks[i]), title_key(tracks[j])); r != UCOL_EQUAL)
      return r == UCOL_LESS;
    if (const UCollationResult r = compare(tracks[i].rel_path, tracks[j].rel_path); r != UCOL_EQUAL)
      return r == UCOL_LESS;
    return i < j;
  };
  std::vector<std::size_t> order(tracks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // With 3 tracks and a count of 50, n is 3; a count of 0 gives an empty list.
  const std::size_t n = std::min(count, order.size());
  // Only the first n places are put in order, about N log n comparisons for N tracks.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
  order.resize(n);
  return order;
}

std::expected<std::string, std::string> first_page_json(const std::vector<TrackV2>& tracks,
                                                        const std::vector<std::size_t>& first) {
  std::string text = "{\"total\":" + std::to_string(tracks.size()) + ",\"tracks\":[";
  for (std::size_t k = 0; k < first.size(); ++k) {
    if (k != 0) text += ',';
    if (auto s = write_track_v2_json(tracks[first[k]], text); !s)
      return std::unexpected(std::move(s.error()));
  }
  text += "]}";
  return json::ascii_json(text);
}

}  // namespace audiary::scan
