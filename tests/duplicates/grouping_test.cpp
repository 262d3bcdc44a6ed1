// The grouping pass: the orders and rules of the five tests on small cases, and the whole result on
// generated libraries against the straightforward quadratic grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "duplicates/grouping.hpp"
#include "duplicates/literal_grouping.hpp"
#include "duplicates/pair_search.hpp"
#include "duplicates/rules.hpp"
#include "duplicates/support.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {
namespace {

using testing::canonical;
using testing::track;

// Each group as its reason and member paths.
std::vector<std::string> summary(const DuplicateCheckResult& r) {
  std::vector<std::string> out;
  for (const auto* list : {&r.certain_groups, &r.possible_groups}) {
    for (const auto& g : *list) {
      std::string s(duplicate_reason_text(g.reason));
      for (const auto& t : g.tracks) s += " " + t.abs_path;
      out.push_back(s);
    }
  }
  return out;
}

std::vector<std::uint32_t> codes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint32_t> out(n);
  for (auto& c : out) c = gen() & 0x7fff;
  return out;
}

TEST(Grouping, OrderOfTestsAndPlacement) {
  struct Case {
    const char* what;
    std::vector<TrackV2> tracks;
    std::vector<std::string> groups;
  };
  auto t = [](std::string path, std::string hash = "", std::string id = "", std::optional<std::string> title = {},
              std::optional<std::string> artist = {}) {
    TrackV2 x = track(std::move(path));
    x.file_hash = std::move(hash);
    x.acoust_id = std::move(id);
    x.title = std::move(title);
    x.artist = std::move(artist);
    return x;
  };
  std::vector<Case> cases;
  cases.push_back({"equal hash and id: one group by hash", {t("/a/1", "h", "i"), t("/b/2", "h", "i")}, {"fileHash /a/1 /b/2"}});
  cases.push_back({"a placed track is not looked back at",
                   {t("/a/1", "h", "", "T", "A"), t("/a/2", "h"), t("/a/3", "", "", "T", "A")},
                   {"fileHash /a/1 /a/2"}});
  cases.push_back({"metadata first, then the stem finds its partner placed",
                   {t("/a/x", "", "", "T", "A"), t("/a/s", "", "", "T", "A"), t("/b/s", "", "")},
                   {"metadata /a/x /a/s"}});
  cases.push_back({"empty hashes never match; a missing artist means no metadata test",
                   {t("/a/1", "", "", "T"), t("/a/2", "", "", "T")},
                   {}});
  cases.push_back({"titles equal after normalisation",
                   {t("/a/1", "", "", "Hello-World", "X"), t("/a/2", "", "", "hello world", "x"),
                    t("/a/3", "", "", "HELLO_WORLD", " X ")},
                   {"metadata /a/1 /a/2 /a/3"}});
  cases.push_back({"stems compare in lower case across folders and extensions",
                   {t("/a/Song.MP3"), t("/b/song.flac"), t("/c/song.tar.gz")},
                   {"fileName /a/Song.MP3 /b/song.flac"}});
  cases.push_back({"a lone track and an empty library", {t("/a/1", "h")}, {}});
  cases.push_back({"", {}, {}});
  for (const auto& c : cases) {
    EXPECT_EQ(summary(group_duplicate_tracks(c.tracks, {}, PossibleRelations::Later).result), c.groups) << c.what;
  }
}

TEST(Grouping, FingerprintGroupsAndTheirMean) {
  const auto base = codes(25, 1);
  std::vector<TrackV2> tracks{track("/a/0"), track("/a/1"), track("/a/2"), track("/a/3"), track("/a/4")};
  // 800 bits: 64 and 40 differing bits leave 0.92 and 0.95.
  tracks[0].fingerprint = base;
  tracks[1].fingerprint = base;
  for (std::size_t k = 0; k < 16; ++k) (*tracks[1].fingerprint)[k] ^= 0xfu;
  tracks[2].fingerprint = base;
  for (std::size_t k = 0; k < 20; ++k) (*tracks[2].fingerprint)[k] ^= 0x3u;
  tracks[3].fingerprint = base;  // no acoustic id: never in the test
  tracks[4].fingerprint = std::vector<std::uint32_t>{};  // takes part, matches nothing
  const char* ids[] = {"i0", "i1", "i2", "", "i4"};
  for (std::size_t k = 0; k < 5; ++k) tracks[k].acoust_id = ids[k];
  ASSERT_EQ(fingerprint_similarity(base, *tracks[1].fingerprint), 0.92);
  ASSERT_EQ(fingerprint_similarity(base, *tracks[2].fingerprint), 0.95);

  auto r = group_duplicate_tracks(tracks, {}, PossibleRelations::Later).result;
  ASSERT_EQ(summary(r), (std::vector<std::string>{"fingerprintSimilar /a/0 /a/1 /a/2"}));
  EXPECT_EQ(r.possible_groups[0].similarity, (1.0 + 0.92 + 0.95) / 3);
  EXPECT_FALSE(r.possible_groups[0].relation_classes.has_value());

  // The same group ignored: its tracks join nothing else, and nothing is reported.
  std::unordered_set<std::string> ignored{r.possible_groups[0].group_id};
  tracks.push_back(track("/z/q"));
  tracks.back().acoust_id = "i1";
  EXPECT_TRUE(summary(group_duplicate_tracks(tracks, ignored, PossibleRelations::Later).result).empty());
}

// ---- Generated libraries -----------------------------------------------------------------------

struct Generator {
  std::mt19937_64 gen;
  bool wide;  // codes with bits above the 15 of the program's own fingerprints
  // How often tracks share names and titles: at a tenth, most tracks reach the fingerprint test,
  // whose partners are then looked for all at once rather than in batches.
  double share = 1.0;

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(gen() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; }

  std::uint32_t code() {
    const auto v = static_cast<std::uint32_t>(gen());
    return wide && chance(0.3) ? v : (v & 0x7fff);
  }

  // A list `len` words long whose first min(len, base) words differ from `base` in exactly `flips`
  // distinct bits.
  std::vector<std::uint32_t> near(const std::vector<std::uint32_t>& base, std::size_t len, std::size_t flips) {
    std::vector<std::uint32_t> out(len);
    const std::size_t common = std::min(len, base.size());
    for (std::size_t k = 0; k < len; ++k) out[k] = k < common ? base[k] : code();
    const unsigned bits = wide ? 32 : 15;
    std::vector<std::size_t> positions(common * bits);
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
    flips = std::min(flips, positions.size());
    for (std::size_t k = 0; k < flips; ++k) std::swap(positions[k], positions[k + pick(positions.size() - k)]);
    for (std::size_t k = 0; k < flips; ++k) out[positions[k] / bits] ^= 1u << (positions[k] % bits);
    return out;
  }

  std::vector<TrackV2> library(std::size_t n) {
    static const char* titles[] = {"Hello World", "hello-world", "HELLO_WORLD", " Hello\xE3\x80\x80World ",
                                   "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "-", "_", "Night",
                                   "night\xE2\x80\x93" "song", "\xC4\xB0z", "i\xCC\x87z", ""};
    static const char* artists[] = {"Artist", "ARTIST", "art ist", "\xE5\x91\xA8", "x"};
    static const char* stems[] = {"Song", "song", "SONG", "intro", ".hidden", "x.tar", "Track 01", "\xC3\x84rger"};
    static const char* exts[] = {"mp3", "flac", "MP3", "wav", "gz", "m4a"};
    static const char* formats[] = {"mp3", "flac", "wav", "ogg", "aac", "wma"};
    std::vector<TrackV2> tracks;
    std::vector<std::size_t> coded;
    for (std::size_t i = 0; i < n; ++i) {
      std::string stem = chance(0.5 * share) ? stems[pick(std::size(stems))] : "t" + std::to_string(i);
      TrackV2 t = track("/lib/d" + std::to_string(pick(12)) + "/" + stem + "." + exts[pick(std::size(exts))]);
      if (chance(0.03) && !tracks.empty()) t.abs_path = tracks[pick(tracks.size())].abs_path;  // a path twice
      t.file_hash = chance(0.15) ? "" : chance(0.08) ? "h" + std::to_string(pick(n / 10 + 1)) : "u" + std::to_string(i);
      t.acoust_id = chance(0.3) ? "" : chance(0.1) ? "a" + std::to_string(pick(n / 10 + 1)) : "v" + std::to_string(i);
      if (chance(0.7 * share)) t.title = titles[pick(std::size(titles))];
      if (chance(0.7)) t.artist = artists[pick(std::size(artists))];
      if (chance(0.5)) t.album = "Album";
      if (chance(0.9)) t.format = formats[pick(std::size(formats))];
      if (chance(0.5)) t.bitrate = static_cast<std::uint32_t>(64 + pick(300));
      t.size = 1000 + pick(4);
      if (chance(0.2)) {
        // no codes
      } else if (chance(0.06)) {
        t.fingerprint = std::vector<std::uint32_t>{};
      } else if (!coded.empty() && chance(0.45)) {
        // Near an earlier list: at equal or slightly different length, within ±2 bits of the budget.
        const auto& base = *tracks[coded[pick(coded.size())]].fingerprint;
        std::size_t len = base.size();
        if (chance(0.5)) len = std::max<std::size_t>(1, len + pick(7) - 3);
        const std::size_t common = std::min(len, base.size()), longer = std::max(len, base.size());
        const std::uint64_t need = similar_agreement_threshold(longer);
        if (32 * common >= need) {
          const std::int64_t budget = static_cast<std::int64_t>(32 * common - need);
          const std::int64_t flips = std::max<std::int64_t>(0, budget + static_cast<std::int64_t>(pick(5)) - 2);
          t.fingerprint = near(base, len, static_cast<std::size_t>(flips));
        } else {
          t.fingerprint = near(base, len, 0);
        }
      } else {
        std::vector<std::uint32_t> c(20 + pick(280));
        for (auto& w : c) w = code();
        t.fingerprint = std::move(c);
      }
      if (t.fingerprint && !t.fingerprint->empty()) coded.push_back(i);
      tracks.push_back(std::move(t));
    }
    return tracks;
  }
};

void expect_same_groups(const DuplicateCheckResult& fast, const DuplicateCheckResult& slow) {
  ASSERT_EQ(summary(fast), summary(slow));
  for (const auto& [a, b] : {std::pair{&fast.certain_groups, &slow.certain_groups},
                             std::pair{&fast.possible_groups, &slow.possible_groups}}) {
    for (std::size_t g = 0; g < a->size(); ++g) {
      std::string x, y;
      ASSERT_TRUE(write_duplicate_group_v2_json((*a)[g], x));
      ASSERT_TRUE(write_duplicate_group_v2_json((*b)[g], y));
      ASSERT_EQ(canonical(x), canonical(y)) << "group " << g;
      // Bit for bit, not merely equal after the shortest decimal form.
      ASSERT_EQ((*a)[g].similarity.has_value(), (*b)[g].similarity.has_value());
      if ((*a)[g].similarity) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*(*a)[g].similarity), std::bit_cast<std::uint64_t>(*(*b)[g].similarity));
      }
    }
  }
}

void differential(std::size_t n, std::uint64_t seed, bool wide, double share = 1.0) {
  SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed) + (wide ? " wide" : "") +
               " share=" + std::to_string(share));
  Generator gen{std::mt19937_64(seed), wide, share};
  const auto tracks = gen.library(n);
  const auto plain = literal::group(tracks, {}, true);
  // Ignore every third group the plain pass formed: their tracks then stay out of every other group.
  std::unordered_set<std::string> ignored;
  std::size_t k = 0;
  for (const auto* list : {&plain.certain_groups, &plain.possible_groups}) {
    for (const auto& g : *list) {
      if (k++ % 3 == 0) ignored.insert(g.group_id);
    }
  }
  const auto slow_at_formation = literal::group(tracks, ignored, true);
  const auto slow_later = literal::group(tracks, ignored, false);
  ASSERT_FALSE(slow_at_formation.possible_groups.empty());
  for (std::size_t threads : {1, 8}) {
    scan::scan_testing::set_pool_threads(threads);
    expect_same_groups(group_duplicate_tracks(tracks, {}, PossibleRelations::AtFormation).result, plain);
    expect_same_groups(group_duplicate_tracks(tracks, ignored, PossibleRelations::AtFormation).result,
                       slow_at_formation);
    expect_same_groups(group_duplicate_tracks(tracks, ignored, PossibleRelations::Later).result, slow_later);
  }
  scan::scan_testing::set_pool_threads(0);
}

TEST(GroupingDifferential, SeededLibrariesMatchTheQuadraticGrouping) {
  differential(50, 1, false);
  differential(200, 2, true);
  differential(600, 3, false);
  differential(2000, 4, false);
  differential(2000, 5, true);
  differential(1500, 8, false, 0.1);
}

// Every similar pair the fast search reports, and none it leaves out, against all pairs compared:
// asked about every track at once, and about a few at a time in any order (each track's later
// partners only), the rest at once at the end.
TEST(GroupingDifferential, SimilarPairsAreExactlyThoseAboveTheThreshold) {
  Generator gen{std::mt19937_64(11), false};
  const auto tracks = gen.library(700);
  std::vector<std::vector<std::pair<std::uint32_t, double>>> expected(tracks.size());
  std::size_t near_threshold = 0, similar = 0;
  for (std::size_t a = 0; a < tracks.size(); ++a) {
    for (std::size_t b = a + 1; b < tracks.size(); ++b) {
      const auto &x = tracks[a], &y = tracks[b];
      if (x.acoust_id.empty() || y.acoust_id.empty() || x.acoust_id == y.acoust_id) continue;
      if (!x.fingerprint || !y.fingerprint || x.fingerprint->empty() || y.fingerprint->empty()) continue;
      const double s = literal::similarity(*x.fingerprint, *y.fingerprint);
      if (s > 0.88 && s < 0.92) ++near_threshold;
      if (s > 0.9) {
        expected[a].push_back({static_cast<std::uint32_t>(b), s});
        ++similar;
      }
    }
  }
  EXPECT_GT(near_threshold, 50u);  // the generator really works the edge
  EXPECT_GT(similar, 50u);

  std::vector<std::vector<std::pair<std::uint32_t, double>>> all(tracks.size());
  for (const auto& p : find_similar_pairs(tracks)) all[p.a].push_back({p.b, p.similarity});
  EXPECT_EQ(all, expected);

  for (std::size_t threads : {1, 8}) {
    scan::scan_testing::set_pool_threads(threads);
    SimilarPairSearch search(tracks);
    std::vector<std::uint32_t> order(tracks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(threads));
    // Batches of 1, 2, 3, ... tracks, some asked twice, up to half the library.
    std::size_t at = 0;
    for (std::size_t size = 1; at < order.size() / 2; ++size) {
      std::vector<std::uint32_t> rows(order.begin() + static_cast<std::ptrdiff_t>(at),
                                      order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + size)));
      if (at > 0) rows.push_back(order[at - 1]);
      search.find(rows);
      at += size;
    }
    search.find_all();
    for (std::size_t a = 0; a < tracks.size(); ++a) {
      ASSERT_TRUE(search.known(a));
      std::vector<std::pair<std::uint32_t, double>> got;
      for (const auto& p : search.partners(a)) got.push_back({p.b, p.similarity});
      ASSERT_EQ(got, expected[a]) << "track " << a << " threads " << threads;
    }
  }
  scan::scan_testing::set_pool_threads(0);
}

// Tracks that reach the fingerprint test although a later track shares a key with them (that track
// was placed by an earlier group), far more of them than batches are tried for: k_t and j_t share
// a content hash, i_t and j_t a name, in the order k_t, i_t, j_t. Some i's are near the one before.
TEST(GroupingDifferential, TracksReachingTheFingerprintTestUnforeseen) {
  std::vector<TrackV2> tracks;
  for (std::uint32_t t = 0; t < 400; ++t) {
    const std::string s = std::to_string(t);
    for (const char* path : {"/k/k", "/a/s", "/b/s"}) tracks.push_back(track(path + s + ".mp3"));
    auto& k = tracks[tracks.size() - 3];
    auto& i = tracks[tracks.size() - 2];
    auto& j = tracks[tracks.size() - 1];
    k.file_hash = j.file_hash = "H" + s;
    i.file_hash = "I" + s;
    k.acoust_id = "k" + s;
    i.acoust_id = "i" + s;
    j.acoust_id = "j" + s;
    k.fingerprint = codes(60 + t % 7, 3 * t);
    i.fingerprint = codes(60 + t % 5, 3 * t + 1);
    j.fingerprint = codes(60 + t % 3, 3 * t + 2);
    if (t % 4 == 1) {
      i.fingerprint = *tracks[tracks.size() - 5].fingerprint;
      (*i.fingerprint)[0] ^= 3u;
    }
  }
  const auto slow = literal::group(tracks, {}, false);
  std::size_t similar = 0;
  for (const auto& g : slow.possible_groups) similar += g.reason == DuplicateReason::FingerprintSimilar ? 1 : 0;
  ASSERT_EQ(similar, 100u);
  expect_same_groups(group_duplicate_tracks(tracks, {}, PossibleRelations::Later).result, slow);
}

// The large sizes take minutes on the quadratic side: run by hand with --gtest_also_run_disabled_tests.
TEST(GroupingDifferential, DISABLED_LargeLibraries) {
  differential(10000, 6, false);
  differential(10000, 7, true);
}

}  // namespace
}  // namespace audiary::duplicates
