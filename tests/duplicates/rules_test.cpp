// The matching rules, scores, ids, relations, index rules and the JSON forms of the records.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "duplicates/literal_grouping.hpp"
#include "duplicates/records.hpp"
#include "duplicates/rules.hpp"
#include "duplicates/support.hpp"

namespace audiary::duplicates {
namespace {

using testing::canonical;
using testing::track;

// Every case expects lower case with ASCII hyphens, underscores and Unicode White_Space removed,
// while other dashes, format characters and full-width punctuation stay; an absent text gives the
// same empty result as one made only of separators.
TEST(MatchText, Normalisation) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {" -_ \t", ""},
      {"Hello-World", "helloworld"},
      {"hello world", "helloworld"},
      {"HELLO_WORLD", "helloworld"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "abc"},             // U+00A0 and U+3000 are white space
      {"a\xE2\x80\x93" "b", "a\xE2\x80\x93" "b"},           // U+2013 is no hyphen here
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},           // U+200B is not White_Space
      {"\xEF\xBC\x8D", "\xEF\xBC\x8D"},                     // the full-width hyphen stays
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},              // İ lowers to two characters
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ ends in a final sigma
      {"\xE6\x99\xB4\xE5\xA4\xA9 \xE5\x91\xA8", "\xE6\x99\xB4\xE5\xA4\xA9\xE5\x91\xA8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_match_text(in), out) << in.value_or("<none>");
}

// Each path expects the last named component, lowered, with only the text after its final dot cut.
// A name that starts with its only dot keeps it whole, a trailing slash falls back to the folder
// name, and ".." or an empty path give "".
TEST(MatchText, Stems) {
  const std::pair<std::string, std::string> paths[] = {
      {"/a/Song.MP3", "song"}, {"/b/song.flac", "song"}, {"/a/.hidden", ".hidden"}, {"/a/x.tar.gz", "x.tar"},
      {"/a/noext", "noext"},   {"/a/b/", "b"},           {"/a/..", ""},             {"", ""},
      {"/a/trail.", "trail"},  {"/a/\xC3\x84.mp3", "\xC3\xA4"},
  };
  for (const auto& [p, stem] : paths) EXPECT_EQ(match_stem(p), stem) << p;
  // The bare-name form follows the same dot rule: only the final extension goes, and a leading-dot
  // name such as ".lrc" is kept.
  EXPECT_EQ(name_stem("a.b.mp3"), "a.b");
  EXPECT_EQ(name_stem(".lrc"), ".lrc");
  EXPECT_EQ(name_stem(""), "");
}

// The results fit agreeing bits over the shorter list divided by 32 times the longer length. For
// ten equal words against twenty, 320 of 640 bits agree, giving 0.5 in either order; an empty list
// on either side gives 0.0.
TEST(Similarity, Values) {
  const std::vector<std::uint32_t> a(10, 0x1234), same = a;
  std::vector<std::uint32_t> twenty = a;
  twenty.resize(20, 0x7fff);
  EXPECT_EQ(fingerprint_similarity(a, same), 1.0);
  EXPECT_EQ(fingerprint_similarity(a, twenty), 0.5);
  EXPECT_EQ(fingerprint_similarity(twenty, a), 0.5);
  // 15-bit codes that share no code bit still agree in the 17 upper bits.
  EXPECT_EQ(fingerprint_similarity(std::vector<std::uint32_t>(7, 0x7fff), std::vector<std::uint32_t>(7, 0)), 17.0 / 32.0);
  EXPECT_EQ(fingerprint_similarity({}, a), 0.0);
  EXPECT_EQ(fingerprint_similarity(a, {}), 0.0);
  // 9 equal words against 10: 288 / 320 is exactly 0.9, which is not similar.
  std::vector<std::uint32_t> nine(9, 5), ten(10, 5);
  // The comparison is strict, so a pair scored at exactly 0.9 is not similar.
  EXPECT_EQ(fingerprint_similarity(nine, ten), 0.9);
  EXPECT_FALSE(fingerprint_similarity(nine, ten) > kSimilarAbove);
  // The budget is the least agreeing bit count that beats 0.9 over 320 bits: 288 ties and 289 is
  // the first above.
  EXPECT_EQ(similar_agreement_threshold(10), 289u);
}

// The id is 16 hex characters and does not depend on input order, but it does depend on letter
// case.
TEST(GroupId, SortedJoinedDigest) {
  EXPECT_EQ(duplicate_group_id({"a", "b"}), "0eab8a0a3380abf4");
  EXPECT_EQ(duplicate_group_id({"b", "a"}), "0eab8a0a3380abf4");
  EXPECT_EQ(duplicate_group_id({"c", "a", "b"}), "a52dd81bfd5e4e66");
  EXPECT_NE(duplicate_group_id({"a", "b"}), duplicate_group_id({"a", "B"}));
}

// Builds a track at "/x" that differs from others only in format, bitrate and size, so the quality
// rules can be probed alone.
TrackV2 rated(std::optional<std::string> format, std::optional<std::uint32_t> bitrate, std::uint64_t size = 100) {
  TrackV2 t = track("/x");
  t.format = std::move(format);
  t.bitrate = bitrate;
  t.size = size;
  return t;
}

// The table fixes these bands: lossless formats score 100 whatever the bitrate, and ogg and opus
// score 85. mp3 scores 90 at 320 and 80 just below, aac and m4a step 80/70/60 at 256/192/128, and
// lossy without a known bitrate or under 128 scores 50. Formats are matched case-sensitively, so
// "MP3", a missing format or wma all score 40.
TEST(Quality, Scores) {
  const std::tuple<std::optional<std::string>, std::optional<std::uint32_t>, unsigned> cases[] = {
      {"mp3", std::nullopt, 50}, {"mp3", 320, 90}, {"mp3", 319, 80}, {"m4a", 256, 80}, {"aac", 192, 70},
      {"aac", 128, 60},          {"aac", 127, 50}, {"MP3", 320, 40}, {std::nullopt, 320, 40},
      {"aiff", std::nullopt, 100}, {"wav", 8, 100}, {"flac", std::nullopt, 100}, {"ogg", 1, 85},
      {"opus", std::nullopt, 85}, {"wma", 320, 40},
  };
  for (const auto& [format, bitrate, score] : cases) {
    EXPECT_EQ(track_quality_score(rated(format, bitrate)), score) << format.value_or("<none>") << " " << bitrate.value_or(0);
  }
}

// The order of tests is score, then size, then how many tags are filled, and on a full tie the
// later copy wins; an empty list gives index 0.
TEST(Quality, KeepRules) {
  // Wholly equal copies: the last one.
  std::vector<TrackV2> equal{rated("mp3", 320), rated("mp3", 320)};
  EXPECT_EQ(best_quality_index(equal), 1u);
  // Lossless beats a larger lossy file.
  std::vector<TrackV2> mixed{rated("mp3", 320, 9000), rated("flac", std::nullopt, 10)};
  EXPECT_EQ(best_quality_index(mixed), 1u);
  // Equal score and size: more complete tags win, in either order.
  TrackV2 full = rated("wav", std::nullopt), part = rated("wav", std::nullopt);
  full.title = part.title = "t";
  full.artist = part.artist = "a";
  full.album = "b";
  // Both orders are built so that the tag rule, not position, is what picks the fuller copy.
  std::vector<TrackV2> fp{records::clone_track(full), records::clone_track(part)},
      pf{records::clone_track(part), records::clone_track(full)};
  EXPECT_EQ(best_quality_index(fp), 0u);
  EXPECT_EQ(best_quality_index(pf), 1u);
  EXPECT_EQ(best_quality_index(std::vector<TrackV2>{}), 0u);

  // The index groups' rule: score only, later equal wins, even when the first is larger.
  TrackV2 flac = rated("flac", std::nullopt, 9000), wav = rated("wav", std::nullopt, 10);
  flac.acoust_id = "id1";
  std::vector<const TrackV2*> refs{&flac, &wav};
  auto g = build_duplicate_group(refs);
  EXPECT_EQ(g.best_quality_index, 1u);
  EXPECT_EQ(g.acoust_id, "id1");
  EXPECT_EQ(build_duplicate_group(std::vector<const TrackV2*>{}).acoust_id, "");
}

// Pointers follow the vector's order, so the indices in the JSON are positions in `tracks`. A
// failed write still returns whatever text was produced, with the test already marked failed.
std::string relations_json(const std::vector<TrackV2>& tracks) {
  std::vector<const TrackV2*> refs;
  for (const auto& t : tracks) refs.push_back(&t);
  std::string out;
  EXPECT_TRUE(write_file_relations_json(compute_file_relations(refs), out));
  return out;
}

// Pairs without any relation get no key at all. Similarity is null when neither file has codes and
// 0.0 when only one list is empty. Where several reasons hold, the first in the order fileHash,
// acoustId, metadata, fileName is reported.
TEST(Relations, ReasonsAndSimilarities) {
  struct Case {
    const char* what;
    std::vector<TrackV2> tracks;
    const char* expected;  // canonical JSON of the relations
  };
  // Copies the base track, applies the edit and returns it, so each case's tracks can be written
  // inline.
  auto with = [](TrackV2 t, auto&& change) {
    change(t);
    return t;
  };
  std::vector<Case> cases;
  cases.push_back({"hash before acoustic id, no codes: null similarity",
                   {with(track("/a/x.mp3"), [](TrackV2& t) { t.file_hash = "h"; t.acoust_id = "i"; }),
                    with(track("/b/y.mp3"), [](TrackV2& t) { t.file_hash = "h"; t.acoust_id = "i"; })},
                   R"({"0":[{"otherFileIndex":1,"reason":"fileHash","similarity":null}],
                       "1":[{"otherFileIndex":0,"reason":"fileHash","similarity":null}]})"});
  // Both stems come out as "song" once case and extension are set aside.
  cases.push_back({"letter case and extension: file name; one empty code list: similarity 0",
                   {with(track("/a/Song.MP3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>{}; }),
                    with(track("/b/song.flac"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>{1}; })},
                   R"({"0":[{"otherFileIndex":1,"reason":"fileName","similarity":0.0}],
                       "1":[{"otherFileIndex":0,"reason":"fileName","similarity":0.0}]})"});
  // "-" and "_" both normalise to empty and "A" lowers to "a", so title and artist agree.
  cases.push_back({"titles '-' and '_' relate by metadata",
                   {with(track("/a/x.mp3"), [](TrackV2& t) { t.title = "-"; t.artist = "A"; }),
                    with(track("/a/y.mp3"), [](TrackV2& t) { t.title = "_"; t.artist = "a"; })},
                   R"({"0":[{"otherFileIndex":1,"reason":"metadata","similarity":null}],
                       "1":[{"otherFileIndex":0,"reason":"metadata","similarity":null}]})"});
  // The third file compares with the others as 0x7fff against 5 in every word: the 17 upper bits
  // plus 5's two set bits agree, 19/32 per word, far below the bound.
  cases.push_back({"similar codes only; a third file related to nobody",
                   {with(track("/a/x.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>(10, 5); }),
                    with(track("/a/y.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>(10, 5); }),
                    with(track("/a/z.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>(10, 0x7fff); })},
                   R"({"0":[{"otherFileIndex":1,"reason":"fingerprintSimilar","similarity":1.0}],
                       "1":[{"otherFileIndex":0,"reason":"fingerprintSimilar","similarity":1.0}]})"});
  cases.push_back({"two empty code lists agree in nothing",
                   {with(track("/a/x.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>{}; }),
                    with(track("/a/y.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>{}; })},
                   "{}"});
  cases.push_back({"exactly 0.9 is no relation",
                   {with(track("/a/x.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>(9, 5); }),
                    with(track("/a/y.mp3"), [](TrackV2& t) { t.fingerprint = std::vector<std::uint32_t>(10, 5); })},
                   "{}"});
  cases.push_back({"in a group of three, position 1 lists 0 then 2",
                   {track("/a/s.mp3"), track("/b/s.mp3"), track("/c/s.wav")},
                   R"({"0":[{"otherFileIndex":1,"reason":"fileName","similarity":null},
                            {"otherFileIndex":2,"reason":"fileName","similarity":null}],
                       "1":[{"otherFileIndex":0,"reason":"fileName","similarity":null},
                            {"otherFileIndex":2,"reason":"fileName","similarity":null}],
                       "2":[{"otherFileIndex":0,"reason":"fileName","similarity":null},
                            {"otherFileIndex":1,"reason":"fileName","similarity":null}]})"});
  // Parsing ignores the key order of objects, but arrays still compare element by element.
  for (const auto& c : cases) EXPECT_EQ(canonical(relations_json(c.tracks)), canonical(c.expected)) << c.what;
  // The order inside a list is part of the form: ascending other position.
  EXPECT_EQ(relations_json(cases.back().tracks).find(R"("1":[{"otherFileIndex":0)") != std::string::npos, true);
}

// Groups whose keys and code lists repeat in every mix, with code classes on both sides of the most
// that go out with a group: the classes are those of the literal ranking, and what they stand for is
// exactly the literal judgement of every ordered pair.
TEST(Relations, ClassesStandForEveryPair) {
  // The fixed seed makes every run build the same groups. `pick` returns a value in [0, n).
  std::mt19937_64 gen(5);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  const std::vector<std::uint32_t> base = [&] {
    std::vector<std::uint32_t> b(20);
    for (auto& w : b) w = static_cast<std::uint32_t>(gen());
    return b;
  }();
  // Half of them near the base (more than 0.9 alike), the rest of other lengths and far from it.
  std::vector<std::vector<std::uint32_t>> lists;
  // For even k, one bit flip (and for k divisible by 4 sixteen more) leaves at least 623 of 640
  // bits agreeing, above 0.9. Odd k gets 5 to 34 fresh random words.
  for (std::size_t k = 0; k < 48; ++k) {
    std::vector<std::uint32_t> l = base;
    if (k % 2 == 0) {
      l[pick(l.size())] ^= 1u << pick(32);
      if (k % 4 == 0) l[pick(l.size())] ^= 0xffffu;
    } else {
      l.resize(5 + pick(30));
      for (auto& w : l) w = static_cast<std::uint32_t>(gen());
    }
    lists.push_back(std::move(l));
  }
  // The first four texts all normalise to empty and "Song" and "song " to the same text, so
  // metadata keys collide often.
  const std::optional<std::string> texts[] = {std::nullopt, "", "-", "_", "Song", "song ", "Other"};
  // Several names share a stem ("s.mp3", "S.flac", "s") so that fileName classes have more than
  // one member.
  const char* const names[] = {"s.mp3", "S.flac", "t.mp3", "s", ".s", "u.wav"};
  for (const auto& [members, distinct] : {std::pair<std::size_t, std::size_t>{2, 1}, {3, 2}, {12, 5}, {40, 32},
                                          {40, 33}, {60, 40}, {80, 48}}) {
    SCOPED_TRACE(std::to_string(members) + " members, " + std::to_string(distinct) + " code lists");
    std::vector<TrackV2> tracks;
    for (std::size_t i = 0; i < members; ++i) {
      TrackV2 t = track("/g/" + std::to_string(i) + "/" + names[pick(std::size(names))]);
      // Hashes drawn from three values and ids from two make equal keys common among the one in
      // three members that get them.
      if (pick(3) == 0) t.file_hash = "h" + std::to_string(pick(3));
      if (pick(3) == 0) t.acoust_id = "a" + std::to_string(pick(2));
      t.title = texts[pick(std::size(texts))];
      t.artist = texts[pick(std::size(texts))];
      // The first `distinct` members hold the lists; an empty list is a class of its own, so those
      // come only where they cannot cross the bound.
      if (const std::size_t c = pick(10); i < distinct) {
        t.fingerprint = lists[i];
      } else if (c < 2 && distinct < 30) {
        t.fingerprint = std::vector<std::uint32_t>{};
      } else if (c > 2) {
        t.fingerprint = lists[pick(distinct)];
      }
      tracks.push_back(std::move(t));
    }
    // The identity order gives the literal reference the same positions the refs use.
    std::vector<std::size_t> order(members);
    std::vector<const TrackV2*> refs;
    for (std::size_t i = 0; i < members; ++i) {
      order[i] = i;
      refs.push_back(&tracks[i]);
    }
    const RelationClasses classes = compute_relation_classes(refs);
    EXPECT_EQ(classes, literal::relation_classes(order, tracks));
    if (distinct >= 30) {
      EXPECT_EQ(classes.code_classes, distinct);
    }
    // The similarity table goes out only when the class count is at or below kInlineCodeClasses;
    // the member counts put groups on both sides of that bound.
    EXPECT_EQ(classes.code_similarity.has_value(), classes.code_classes <= kInlineCodeClasses);
    // With SIZE_MAX as the second argument, expanding the classes must give exactly the literal
    // per-pair relations.
    EXPECT_EQ(expand_relation_classes(compute_relation_classes(refs, SIZE_MAX)), literal::relations(order, tracks));
  }
}

// Without an index there are no groups and every lookup is empty. Index entries are filtered:
// out-of-range positions are dropped, a repeated position counts twice, and only entries left with
// two or more tracks form groups, in the listed order.
TEST(AcoustIndex, Rules) {
  records::LibraryCacheV2 cache;
  cache.tracks = {track("/a"), track("/b"), track("/c")};
  EXPECT_TRUE(duplicate_groups_from_index(cache).empty());
  EXPECT_TRUE(acoust_index_lookup(cache, "x").empty());
  cache.acoust_index =
      records::AcoustIndex{{"one", {0}}, {"past", {7, 9}}, {"twice", {1, 1}}, {"pair", {2, 0, 5}}};
  auto groups = duplicate_groups_from_index(cache);
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    ASSERT_EQ(g.size(), 2u);
    const bool twice = g[0] == &cache.tracks[1] && g[1] == &cache.tracks[1];
    const bool pair = g[0] == &cache.tracks[2] && g[1] == &cache.tracks[0];
    EXPECT_TRUE(twice || pair);
  }
  EXPECT_EQ(acoust_index_lookup(cache, "pair").size(), 2u);
  // Keys are matched exactly, so a change of case finds nothing.
  EXPECT_TRUE(acoust_index_lookup(cache, "PAIR").empty());
}

TEST(Records, JsonForms) {
  DuplicateGroupV2 g;
  g.group_id = "0123456789abcdef";
  g.dup_type = DuplicateType::Possible;
  g.reason = DuplicateReason::FileName;
  g.tracks = {track("/a/s.mp3"), track("/b/s.mp3")};
  g.best_quality_index = 1;
  std::string no_relations;
  ASSERT_TRUE(write_duplicate_group_v2_json(g, no_relations));
  // No relations: no key at all; the similarity is written as null.
  EXPECT_EQ(no_relations.find("relationClasses"), std::string::npos);
  EXPECT_NE(no_relations.find(R"("reason":"fileName","similarity":null,"tracks":[)"), std::string::npos);
  EXPECT_TRUE(no_relations.ends_with(R"(],"bestQualityIndex":1})"));
  const auto none = RelationClasses::kNone;
  // The fields are the four key columns, the code column, the class count and a triangle of
  // similarities. Row 0 holds class 0 against class 1, and the last row is empty. kNone is written
  // as null.
  g.relation_classes = RelationClasses{{none, none}, {none, none}, {none, none}, {0, 0}, {0, 1}, 2, {{{0.5}, {}}}};
  std::string classes;
  ASSERT_TRUE(write_duplicate_group_v2_json(g, classes));
  EXPECT_TRUE(classes.ends_with(R"("bestQualityIndex":1,"relationClasses":{"fileHash":[null,null],)"
                                R"("acoustId":[null,null],"metadata":[null,null],"fileName":[0,0],"codes":[0,1],)"
                                R"("codeSimilarity":[[0.5],[]]}})"))
      << classes;
  // Without the triangle the key stays but its value is null.
  g.relation_classes->code_similarity.reset();
  classes.clear();
  ASSERT_TRUE(write_duplicate_group_v2_json(g, classes));
  EXPECT_TRUE(classes.ends_with(R"("codes":[0,1],"codeSimilarity":null}})")) << classes;
  // A zero similarity is written as 0.0, kept apart from an unset one, which is null.
  g.similarity = 0.0;
  std::string zero;
  ASSERT_TRUE(write_duplicate_group_v2_json(g, zero));
  EXPECT_NE(zero.find(R"("similarity":0.0,)"), std::string::npos);

  // Keys come in a fixed order, and absent optionals are written as null rather than left out.
  EXPECT_EQ(duplicate_progress_payload({DuplicateCheckPhase::Calculating, 2, 5, std::nullopt, "m"}),
            R"({"phase":"calculating","current":2,"total":5,"groupId":null,"message":"m"})");
  EXPECT_EQ(duplicate_progress_payload({DuplicateCheckPhase::Complete, 0, 0, "g", std::nullopt}),
            R"({"phase":"complete","current":0,"total":0,"groupId":"g","message":null})");

  std::string result;
  ASSERT_TRUE(write_duplicate_check_result_json({}, result));
  EXPECT_EQ(result, R"({"certainGroups":[],"possibleGroups":[]})");
  // The index-group form puts acoustId first and ends with bestQualityIndex.
  DuplicateGroup index_group{"id", {track("/a")}, 0};
  std::string index_json;
  ASSERT_TRUE(write_duplicate_group_json(index_group, index_json));
  EXPECT_TRUE(index_json.starts_with(R"({"acoustId":"id","tracks":[{"id":)"));
  EXPECT_TRUE(index_json.ends_with(R"(],"bestQualityIndex":0})"));
}


// Enough groups in both lists that the reply is written in several pieces: the pieces join to the
// groups' own forms in order, and a group that cannot be written anywhere leaves `out` as it was.
TEST(Records, LargeResultJoinsEveryGroupInOrder) {
  DuplicateCheckResult result;
  std::string expected = R"({"certainGroups":[)";
  // Each group's expected text is written by the same single-group writer, appended in list order,
  // with the commas and array brackets the whole reply uses.
  for (const auto& [list, count] : {std::pair{&result.certain_groups, 700}, std::pair{&result.possible_groups, 300}}) {
    if (list == &result.possible_groups) expected += R"(],"possibleGroups":[)";
    for (int i = 0; i < count; ++i) {
      DuplicateGroupV2 g;
      g.group_id = std::to_string(count) + "-" + std::to_string(i);
      g.dup_type = list == &result.certain_groups ? DuplicateType::Certain : DuplicateType::Possible;
      g.reason = DuplicateReason::FileName;
      g.tracks = {track("/a/" + std::to_string(i) + ".mp3"), track("/b/" + std::to_string(i) + ".mp3")};
      // Here -1 marks a missing class, and every third group carries classes so that both forms
      // are mixed.
      if (i % 3 == 0) g.relation_classes = RelationClasses{{-1, -1}, {-1, -1}, {-1, -1}, {0, 0}, {-1, -1}, 0, {{}}};
      if (i != 0) expected += ',';
      ASSERT_TRUE(write_duplicate_group_v2_json(g, expected));
      list->push_back(std::move(g));
    }
  }
  expected += "]}";
  // The "kept" prefix shows that the writer appends to `out` rather than replacing it.
  std::string out = "kept";
  ASSERT_TRUE(write_duplicate_check_result_json(result, out));
  EXPECT_EQ(out, "kept" + expected);

  // Only the last group of each list is spoiled, after many good ones have been written, yet `out`
  // must come back untouched. The id is restored so that the next list's failure comes from its
  // own group alone.
  for (auto* list : {&result.certain_groups, &result.possible_groups}) {
    const std::string id = list->back().group_id;
    list->back().group_id = "bad\xFF";
    std::string failed = "kept";
    const auto w = write_duplicate_check_result_json(result, failed);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), records::compact::kInvalidUtf8);
    EXPECT_EQ(failed, "kept");
    list->back().group_id = id;
  }
}

}  // namespace
}  // namespace audiary::duplicates
