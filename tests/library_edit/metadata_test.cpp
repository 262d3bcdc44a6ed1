// update_track_metadata through the command table: rename rules, the tag items in every format, the
// answer, and what is left on disk when a step fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include <fstream>
#include <set>

#include "edit_library.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan/tags/tag_formats.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// TagLib's Tag::properties and setProperties are not virtual: each format's own must be called.
TagLib::PropertyMap properties_of(const scan::PrimaryTag& tag) {
  // std::visit calls properties() on the concrete tag type of the variant, so the format's own map
  // is returned. An alternative that is not a pointer yields an empty map, so a file without a
  // primary tag reads as having no items.
  return std::visit(
      [](auto t) -> TagLib::PropertyMap {
        // The lambda is instantiated once for each alternative of the variant; if constexpr keeps
        // the arrow call out of the instantiation for the alternative that is not a pointer, which
        // would not compile.
        if constexpr (std::is_pointer_v<decltype(t)>) {
          return t->properties();
        } else {
          return {};
        }
      },
      tag);
}
// This mirrors properties_of: a non-pointer alternative makes this a silent no-op, so the caller
// asks primary_tag(true) for a tag that exists before setting.
void set_properties(const scan::PrimaryTag& tag, const TagLib::PropertyMap& props) {
  std::visit(
      [&](auto t) {
        if constexpr (std::is_pointer_v<decltype(t)>) t->setProperties(props);
      },
      tag);
}

// The items as stored, without the reader's clean-up.
struct RawTags {
  // These are optional so that an item that was removed (nullopt) can be told apart from one that
  // holds an empty text.
  std::optional<std::string> title, artist, album;
  std::vector<std::string> titles;  // every value of the title item
};
// An unreadable file yields a RawTags with every field nullopt and no titles, so a failing read
// shows up as a mismatch rather than a crash.
RawTags raw_tags(const stdfs::path& p) {
  RawTags out;
  auto file = scan::read_tagged_file(p);
  if (!file) return out;
  const auto tag = file->primary_tag();
  out.title = scan::tag_get_text(tag, scan::TagItem::track_title);
  out.artist = scan::tag_get_text(tag, scan::TagItem::track_artist);
  out.album = scan::tag_get_text(tag, scan::TagItem::album_title);
  // The property map is read as well, because tag_get_text gives a single text while the
  // multi-value check needs every TITLE value; to8Bit(true) converts each one to UTF-8.
  const TagLib::PropertyMap props = properties_of(tag);
  if (props.contains("TITLE"))
    for (const auto& v : props["TITLE"]) out.titles.push_back(v.to8Bit(true));
  return out;
}

// This builds the command's arguments from absPath plus each key of `more`, and later keys
// overwrite earlier ones. For example, edit_args(p, {{"title","T"}}) gives {"absPath": p, "title":
// "T"}.
json::Value edit_args(const stdfs::path& p, json::Value more = json::Value::object()) {
  json::Value args = {{"absPath", p.string()}};
  for (auto& [k, v] : more.items()) args[k] = v;
  return args;
}

// Each case runs in a fresh library holding a.mp3, taken.mp3, a.lrc, a.txt and lyr.lrc, so the
// rename can collide with an audio file (taken) or with a lyric file (lyr). Only the .lrc beside
// the audio follows the rename; a.txt never moves.
TEST(UpdateTrackMetadata, RenameRules) {
  struct Case {
    json::Value file_name;
    std::string want;   // the answer's name, or "!" and the error
    std::string audio;  // the audio and lyric names afterwards (the lyric file takes the audio's stem)
  };
  // Traces: " My Song " is trimmed and gets .mp3 added; "a.mp3" and "B.MP3" already end in the
  // extension, in any case, so they are kept; "b.flac" changes the extension and is refused;
  // U+0085 counts as a control character like the tab; "taken" collides with taken.mp3; "lyr"
  // passes the audio rename but collides with lyr.lrc.
  const Case cases[] = {
      {nullptr, "a.mp3", "a"},
      {"", "a.mp3", "a"},
      {" \t ", "a.mp3", "a"},
      {"a.mp3", "a.mp3", "a"},
      {" My Song ", "My Song.mp3", "My Song"},
      {"Vol. 2", "Vol. 2.mp3", "Vol. 2"},
      {"B.MP3", "B.MP3", "B"},
      {"a", "a.mp3", "a"},
      {"b.flac", "!file name should not change the file extension", "a"},
      {"x/y", "!file name should not contain path separators", "a"},
      {"x\\y", "!file name should not contain path separators", "a"},
      {"a\tb", "!file name contains invalid control characters", "a"},
      {"a\u0085b", "!file name contains invalid control characters", "a"},
      {"taken", "!rename failed: File exists (os error 17)", "a"},
      {"lyr", "!rename lrc failed: File exists (os error 17)", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name.dump());
    EditLibrary lib;
    lib.clip("mp3", "a.mp3");
    lib.clip("mp3", "taken.mp3");
    lib.write(lib / "a.lrc", "[00:01]la");
    lib.write(lib / "a.txt", "text");
    lib.write(lib / "lyr.lrc", "other");
    const std::string answer = lib.call("update_track_metadata", edit_args(lib / "a.mp3", {{"title", "New"}, {"fileName", c.file_name}}));
    std::set<std::string> want_files{"a.txt", "lyr.lrc", "taken.mp3"};
    // On a refusal, a.mp3 and a.lrc keep their names and the clip keeps having no title item at
    // all, which shows that the tag is written only after the name has passed its checks.
    if (c.want.starts_with("!")) {
      EXPECT_EQ(answer, c.want);
      EXPECT_EQ(raw_tags(lib / "a.mp3").title, std::nullopt) << "the tag must stay as it was";
      want_files.insert({"a.mp3", "a.lrc"});
    } else {
      ASSERT_FALSE(answer.starts_with("!")) << answer;
      const auto track = json::Value::parse(answer);
      EXPECT_EQ(track["name"], c.want);
      EXPECT_EQ(raw_tags(lib / c.want).title, "New");
      // On success, the audio takes the answer's name and the lyric file takes that name's stem
      // plus .lrc.
      want_files.insert({c.want, c.audio + ".lrc"});
    }
    std::string want;
    // want_files is a std::set, so the expected names are joined by "|" in sorted order.
    for (const auto& f : want_files) want += (want.empty() ? "" : "|") + f;
    EXPECT_EQ(listing(lib.root()), want);
  }
}

// The hook runs after the tag is written and before the renames. It creates b.lrc, so a.mp3 can
// become b.mp3, but the lyric rename then hits EEXIST and the audio name is put back.
TEST(UpdateTrackMetadata, LyricRenameFailingLateRestoresTheAudioName) {
  EditLibrary lib;
  lib.clip("mp3", "a.mp3");
  lib.write(lib / "a.lrc", "la");
  lib.write_cache({lib.cache_entry("a.mp3")});
  metadata_testing::before_renames = [&] { lib.write(lib / "b.lrc", "someone else's"); };
  const std::string answer = lib.call("update_track_metadata", edit_args(lib / "a.mp3", {{"title", "T"}, {"fileName", "b"}}));
  // The hook is global test state, so it is cleared at once, before any assertion can stop the
  // test while it is still set.
  metadata_testing::before_renames = nullptr;
  EXPECT_EQ(answer, "!rename lrc failed: File exists (os error 17)");
  // _data is in the listing only because write_cache created it.
  EXPECT_EQ(listing(lib.root()), "_data|a.lrc|a.mp3|b.lrc");
  EXPECT_EQ(slurp(lib / "b.lrc"), "someone else's");
  EXPECT_EQ(raw_tags(lib / "a.mp3").title, "T");  // written before the renames; not undone
  // The library says what the file now holds, under its old name, and keeps no note of the edit.
  auto cache = scan::load_library_cache(lib.root().native());
  // The outer check is the load's success and the inner one is that a cache exists.
  ASSERT_TRUE(cache && *cache);
  ASSERT_EQ((*cache)->tracks.size(), 1u);
  EXPECT_EQ((*cache)->tracks[0].rel_path, "a.mp3");
  EXPECT_EQ((*cache)->tracks[0].title, "T");
  // The hash is taken from the file as it now is, so the entry matches the tagged bytes and not
  // the clip's original bytes.
  EXPECT_EQ((*cache)->tracks[0].file_hash, *records::compute_file_hash(lib / "a.mp3"));
  // No file starting with "pending-" may be left in _data after the failure.
  EXPECT_EQ(listing(lib / "_data").find("pending-"), std::string::npos) << listing(lib / "_data");
}

TEST(UpdateTrackMetadata, TagItemsInEveryFormat) {
  // Each format starts from an untagged clip in a fresh library, so the first edit also has to
  // create a tag of that format.
  for (const std::string ext : {"mp3", "aac", "wav", "aiff", "flac", "ogg", "opus", "m4a"}) {
    SCOPED_TRACE(ext);
    EditLibrary lib;
    const auto p = lib.clip(ext, "song." + ext);
    // The clips carry no tag at all: one of the file's own kind is made.
    std::string answer = lib.call("update_track_metadata",
                                  edit_args(p, {{"title", " \u3000Old \u5218\u00A0 "}, {"artist", "A\u0007B\u0085C"},
                                                {"album", "x\ty"}}));
    // The stored items show the writer's clean-up: the title loses leading and trailing white
    // space, including U+3000 and the no-break space, and the artist's U+0007 and U+0085 become
    // single spaces. The tab in the album is stored as it is.
    ASSERT_FALSE(answer.starts_with("!")) << answer;
    RawTags raw = raw_tags(p);
    EXPECT_EQ(raw.title, "Old \u5218");
    EXPECT_EQ(raw.artist, "A B C");
    EXPECT_EQ(raw.album, "x\ty");
    // The answer carries what the reader makes of the file now.
    const auto first = json::Value::parse(answer);
    // The answer comes from the reader, which shows the stored tab in the album as a space ("x
    // y"), unlike the raw item.
    EXPECT_EQ(first["title"], "Old \u5218");
    EXPECT_EQ(first["album"], "x y");

    // Null leaves an item, white space removes it.
    answer = lib.call("update_track_metadata", edit_args(p, {{"title", nullptr}, {"artist", " \n "}}));
    // A null title leaves the stored title alone, while an artist of only white space removes the
    // item, and the answer then has no artist key at all.
    ASSERT_FALSE(answer.starts_with("!")) << answer;
    raw = raw_tags(p);
    EXPECT_EQ(raw.title, "Old \u5218");
    EXPECT_EQ(raw.artist, std::nullopt);
    EXPECT_FALSE(json::Value::parse(answer).contains("artist"));

    // A text replaces every value the item had.
    {
      auto file = scan::read_tagged_file(p, scan::TagFileAccess::read_write);
      ASSERT_TRUE(file);
      TagLib::PropertyMap props;
      props["TITLE"] = TagLib::StringList(TagLib::String("one"));
      props["TITLE"].append("two");
      props["TITLE"].append("three");
      set_properties(file->primary_tag(true), props);
      ASSERT_TRUE(file->file().save());
      ASSERT_TRUE(file->deferred_writes()->commit());
    }
    // The three values are confirmed before the edit, so the single "One" afterwards shows that
    // the edit replaced all of them.
    ASSERT_EQ(raw_tags(p).titles.size(), 3u);
    answer = lib.call("update_track_metadata", edit_args(p, {{"title", "One"}}));
    ASSERT_FALSE(answer.starts_with("!")) << answer;
    EXPECT_EQ(raw_tags(p).titles, std::vector<std::string>{"One"});
  }
}

// The APE and ID3v1 tags are saved with StripNone. After the edit the file must begin with an
// ID3v2.4 header and end with exactly the old bytes, so the new tag was only prepended.
TEST(UpdateTrackMetadata, Mp3KeepsItsOtherTagsByteForByteAndWritesVersionFour) {
  EditLibrary lib;
  const auto p = lib.clip("mp3", "a.mp3");
  {
    TagLib::MPEG::File f(p.c_str());
    f.APETag(true)->setTitle("ape title");
    f.ID3v1Tag(true)->setTitle("v1 title");
    ASSERT_TRUE(f.save(TagLib::MPEG::File::APE | TagLib::MPEG::File::ID3v1, TagLib::File::StripNone));
  }
  const std::string before = slurp(p);
  // A successful answer is a JSON object, so its first character is '{'.
  ASSERT_EQ(lib.call("update_track_metadata", edit_args(p, {{"title", "\u5218\u5FB7\u534E"}})).front(), '{');
  const std::string after = slurp(p);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 4), std::string("ID3\x04", 4));
  EXPECT_EQ(after.substr(after.size() - before.size()), before);
  TagLib::MPEG::File f(p.c_str());
  const auto& frames = f.ID3v2Tag()->frameListMap()["TIT2"];
  ASSERT_EQ(frames.size(), 1u);
  // There must be a single TIT2 frame, and its text is stored as UTF-8, an encoding that version 4
  // allows.
  EXPECT_EQ(dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frames.front())->textEncoding(), TagLib::String::UTF8);
}

// A tag that outgrows its padding moves everything after it; blocks of the move must not mix up.
TEST(UpdateTrackMetadata, TagsOutgrowingTheirPaddingMoveTheAudioIntact) {
  // The 2.5 MB of bytes come from a linear congruential step, so every run produces the same
  // content, which is large compared with any tag that is written.
  std::string random(2'500'000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  std::string frames;
  // Four copies of a 4-byte header followed by 413 zero bytes, 1668 bytes in all, go in front of
  // the random tail of the mp3.
  for (int i = 0; i < 4; ++i) frames += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
  for (const std::string ext : {"mp3", "flac"}) {
    SCOPED_TRACE(ext);
    EditLibrary lib;
    const auto p = lib / ("big." + ext);
    if (ext == "mp3") {
      lib.write(p, frames + random);
    } else {
      lib.clip("flac", "big.flac");
      // For flac, the random bytes are appended after the clip's audio.
      std::ofstream(p, std::ios::binary | std::ios::app).write(random.data(), static_cast<std::streamsize>(random.size()));
    }
    // The same saves through TagLib's own stream give the bytes to expect.
    const auto twin = lib.outside("twin." + ext);
    // The twin lies outside the library and receives the same title through TagLib's own saves, so
    // its bytes are what the edited file must match exactly.
    stdfs::copy_file(p, twin);
    // Titles of 3000, 20000 and 70000 bytes push the tag past its padding at growing sizes, and
    // the last title of 5 bytes shrinks it again; each step is compared.
    for (std::size_t n : {3'000u, 20'000u, 70'000u, 5u}) {
      const std::string title(n, 'T');
      ASSERT_EQ(lib.call("update_track_metadata", edit_args(p, {{"title", title}})).front(), '{') << n;
      if (ext == "mp3") {
        TagLib::MPEG::File f(twin.c_str());
        f.ID3v2Tag(true)->setTitle(title);
        // The twin is saved as ID3v2 only, with StripNone, version 4 and DoNotDuplicate.
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                           TagLib::File::DoNotDuplicate));
      } else {
        TagLib::FLAC::File f(twin.c_str());
        f.xiphComment(true)->setTitle(title);
        ASSERT_TRUE(f.save());
      }
      EXPECT_EQ(raw_tags(p).title, title);
      const std::string now = slurp(p);
      EXPECT_TRUE(now == slurp(twin)) << n;
      // The random tail must come through every move of the data unchanged.
      EXPECT_TRUE(now.ends_with(random)) << n;
    }
  }
}

TEST(UpdateTrackMetadata, WavGetsAnId3Chunk) {
  EditLibrary lib;
  const auto p = lib.clip("wav", "a.wav");
  ASSERT_EQ(lib.call("update_track_metadata", edit_args(p, {{"title", "T"}})).front(), '{');
  // A RIFF chunk id has four bytes, hence the trailing space in "ID3 ".
  EXPECT_NE(slurp(p).find("ID3 "), std::string::npos);
}

TEST(UpdateTrackMetadata, AnswerDescribesTheFileWithTheCachedAcousticData) {
  EditLibrary lib;
  lib.clip("mp3", "Album/a.mp3");
  lib.write_cache({lib.cache_entry("Album/a.mp3")});
  // The cache bytes are kept so that the check below can show that library.json really changed
  // after the flush.
  const std::string cache_bytes = slurp(lib / "_data/library.json");

  const std::string answer = lib.call("update_track_metadata",
                                      edit_args(lib / "Album/a.mp3", {{"title", "T"}, {"fileName", "b"}}));
  ASSERT_FALSE(answer.starts_with("!")) << answer;
  const auto t = json::Value::parse(answer);
  const stdfs::path now = lib / "Album/b.mp3";
  struct stat st;
  ASSERT_EQ(::stat(now.c_str(), &st), 0);
  // The id the entry was made under, where the user's tags live: renamed, the track keeps it.
  EXPECT_EQ(t["id"], records::compute_track_id("Album/a.mp3"));
  EXPECT_EQ(t["name"], "b.mp3");
  EXPECT_EQ(t["relPath"], "Album/b.mp3");
  EXPECT_EQ(t["absPath"], now.string());
  EXPECT_EQ(t["size"], static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(t["lastModified"], file_time_to_epoch_ms(st.st_mtim));
  EXPECT_EQ(t["fileHash"], *records::compute_file_hash(now));
  // The acoustic id, duration and bitrate cannot be read from the clip, so they come from the
  // cached entry.
  EXPECT_EQ(t["acoustId"], "acoustic Album/a.mp3");
  EXPECT_EQ(t["duration"], 12.5);
  EXPECT_EQ(t["format"], "mp3");
  EXPECT_EQ(t["bitrate"], 128);
  EXPECT_EQ(t["title"], "T");
  EXPECT_EQ(t["source"], "scanned");
  EXPECT_EQ(t["version"], 2);
  // The entry follows the file in place and keeps its id; acoustic data, format and bitrate stay.
  ASSERT_TRUE(library_store::flush_library_file(lib.root()));
  auto cache = records::library_cache_v2_from_json(slurp(lib / "_data/library.json"));
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->tracks.size(), 1u);
  records::TrackV2 want = lib.cache_entry("Album/a.mp3");
  want.name = "b.mp3";
  want.rel_path = "Album/b.mp3";
  want.abs_path = now.string();
  want.size = static_cast<std::uint64_t>(st.st_size);
  want.last_modified = file_time_to_epoch_ms(st.st_mtim);
  want.file_hash = *records::compute_file_hash(now);
  want.title = "T";
  // The artist and album are cleared because the entry now takes the file's own tags, and the clip
  // has neither item.
  want.artist.reset();
  want.album.reset();
  EXPECT_EQ(cache->tracks[0], want);
  EXPECT_NE(slurp(lib / "_data/library.json"), cache_bytes);

  // Without a rename the entry keeps the id it was made under.
  lib.write_cache({[&] {
    auto e = lib.cache_entry("Album/b.mp3");
    e.id = "older id";
    return e;
  }()});
  ASSERT_FALSE(lib.call("update_track_metadata", edit_args(now, {{"artist", "Ar"}})).starts_with("!"));
  auto kept = scan::load_library_cache(lib.root().native());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->tracks.at(0).id, "older id");
  EXPECT_EQ((*kept)->tracks.at(0).artist, "Ar");
  EXPECT_EQ((*kept)->tracks.at(0).title, "T");

  // A cache that does not parse only leaves the acoustic data out, and the id is that of the path.
  lib.write(lib / "_data/library.json", "{garbage");
  const auto again = json::Value::parse(lib.call("update_track_metadata", edit_args(now, {{"album", "Al"}})));
  EXPECT_EQ(again["acoustId"], "");
  EXPECT_FALSE(again.contains("duration") || again.contains("bitrate"));
  EXPECT_EQ(again["album"], "Al");
  EXPECT_EQ(again["id"], records::compute_track_id("Album/b.mp3"));
  const auto renamed = json::Value::parse(lib.call("update_track_metadata", edit_args(now, {{"fileName", "c"}})));
  EXPECT_EQ(renamed["id"], records::compute_track_id("Album/c.mp3"));
}

TEST(UpdateTrackMetadata, FailuresLeaveTheFileAsItWas) {
  // The 1550 bytes of text stand in for the audio of the text.* cases and a.wma.
  const std::string text_file(1550, 'x');
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"missing.mp3", "!canonicalize failed: No such file or directory (os error 2)"},
      // Seen by the system as a.mp3: the text after the NUL would be lost.
      {std::string("a.mp3\0.lrc", 10), "!canonicalize failed: Invalid argument (os error 22)"},
      {"outside", "!path not under library root"},
      {"a.wma", "!read tag failed: No format could be determined from the provided file"},
      {"dir.mp3", "!open tag failed: Is a directory (os error 21)"},
      {"bad.m4a", "!read tag failed: unable to parse the file as MP4"},
      // No audio frames: TagLib would prepend a tag to anything named .mp3 or .aac.
      {"text.mp3", "!save tag failed: No format could be determined from the provided file"},
      {"text.aac", "!save tag failed: No format could be determined from the provided file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditLibrary lib;
    stdfs::path p = lib / c.name;
    // The name is 10 bytes long, but the system stops at the NUL and sees a.mp3, so a.mp3 is
    // created to make that shorter name exist, yet the call still fails with EINVAL.
    if (c.name.find('\0') != std::string::npos) {
      lib.clip("mp3", "a.mp3");
    } else if (c.name == "outside") {
      p = lib.outside("a.mp3");
      lib.clip("mp3", "x.mp3");
      stdfs::rename(lib / "x.mp3", p);
    } else if (c.name == "dir.mp3") {
      stdfs::create_directory(p);
    } else if (c.name == "bad.m4a") {
      lib.write(p, "garbage");
    } else if (c.name.starts_with("text") || c.name == "a.wma") {
      lib.write(p, text_file);
    }
    // before stays empty when p is missing or is a directory, and only regular files are compared
    // afterwards.
    const std::string before = stdfs::is_regular_file(p) ? slurp(p) : "";
    const std::string entries = listing(lib.root());
    // fileName is also given, so each failure has to stop the rename too, which the unchanged
    // listing checks.
    EXPECT_EQ(lib.call("update_track_metadata", edit_args(p, {{"title", "T"}, {"fileName", "renamed"}})), c.want);
    EXPECT_EQ(listing(lib.root()), entries);
    if (stdfs::is_regular_file(p)) {
      EXPECT_EQ(slurp(p), before);
    }
  }
  // There is no library root in this case. The first call fails on the root, but the second fails
  // on the type of title, so the arguments are checked before the root.
  EditLibrary no_root(false);
  no_root.clip("mp3", "a.mp3");
  EXPECT_EQ(no_root.call("update_track_metadata", edit_args(no_root / "a.mp3")), "!library root not set");
  EXPECT_EQ(no_root.call("update_track_metadata", edit_args(no_root / "a.mp3", {{"title", 5}})),
            "!invalid args `title` for command `update_track_metadata`: invalid type: integer `5`, expected a string");
}

// An edit whose record the library's journal cannot hold (a text beyond the longest record) is
// refused before the file is touched, with the journal's text: the file keeps its tag and name, the
// library its entry, and no note is left for every later open to read the file again.
TEST(UpdateTrackMetadata, AnEditWhoseRecordCannotBeKeptIsRefusedBeforeTheFileIsTouched) {
  // The first edit stores the title "Old", and the scan records the file in the library, so there
  // is an entry that a refused edit could otherwise change.
  EditLibrary lib;
  const auto p = lib.clip("mp3", "a.mp3");
  ASSERT_NE(lib.call("update_track_metadata", edit_args(p, {{"title", "Old"}}))[0], '!');
  ASSERT_TRUE(scan::scan_library(lib.root().native(), nullptr));
  const std::string before = slurp(p);
  // 16u << 20 is 16,777,216 bytes of 't'.
  const std::string huge(16u << 20, 't');
  const std::pair<const char*, json::Value> edits[] = {
      {"title", {{"title", huge}}},
      {"album", {{"album", huge}, {"artist", "A"}}},
      {"title and file name", {{"title", huge}, {"fileName", "renamed"}}},
  };
  for (const auto& [what, e] : edits) {
    SCOPED_TRACE(what);
    // Every variant, including the one with a rename, gets the journal's error, the same bytes in
    // the file, no new names in the root and no file starting with "pending-".
    EXPECT_EQ(lib.call("update_track_metadata", edit_args(p, e)), "!write journal failed: record too large");
    EXPECT_EQ(slurp(p), before);
    EXPECT_EQ(listing(lib.root()), "_data|a.mp3");
    for (const auto& f : stdfs::directory_iterator(lib / "_data"))
      EXPECT_FALSE(f.path().filename().native().starts_with("pending-")) << f.path();
  }
  // After forget_all, the loaded entry still has the title "Old" and no album: none of the refused
  // edits reached the library.
  library_store::for_tests::forget_all();
  auto cache = scan::load_library_cache(lib.root().native());
  ASSERT_TRUE(cache && *cache && (*cache)->tracks.size() == 1);
  EXPECT_EQ((*cache)->tracks[0].title, "Old");
  EXPECT_EQ((*cache)->tracks[0].album, std::nullopt);
}

// {-1, 999999999} is 1 ns before the epoch and clamps to 0; {0, 1999999} is 1.999999 ms and
// truncates to 1; 1700000000 s plus 123456789 ns gives 1700000000123 ms.
TEST(FileTimeToEpochMs, TruncatesAndClampsBeforeTheEpoch) {
  EXPECT_EQ(file_time_to_epoch_ms({-1, 999'999'999}), 0u);
  EXPECT_EQ(file_time_to_epoch_ms({0, 1'999'999}), 1u);
  EXPECT_EQ(file_time_to_epoch_ms({1'700'000'000, 123'456'789}), 1'700'000'000'123u);
}

}  // namespace
}  // namespace audiary::library_edit
