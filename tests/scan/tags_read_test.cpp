// read_track_tags on real files of every type, tagged by TagLib here, and the file type table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scan/tags/read_tags.hpp"
#include "scan/tags/tag_formats.hpp"
#include "support/temp_dir.hpp"

namespace audiary::scan {
namespace {

namespace fs = std::filesystem;
using TagLib::String;

// Fixture folder with one untagged clip per type, named clip.<ext>. AUDIARY_SOURCE_DIR must be
// defined at build time, or this line does not compile.
const fs::path clips = fs::path(AUDIARY_SOURCE_DIR) / "tests/fixtures/tags";

using test_support::TempDir;

// A fresh untagged clip of the type `ext` under the name `name` (the clip's extension by default).
fs::path copy_clip(const TempDir& dir, const std::string& ext, std::string name = {}) {
  // With no name given, the copy is song.<ext>. A name passed by the caller decides the extension,
  // and so the type the reader picks: "SONG.MP3", "song.xyz" and "song.flac" all hold MPEG data.
  if (name.empty()) name = "song." + ext;
  const fs::path to = dir.path() / name;
  // overwrite_existing makes a second copy under the same name replace the first instead of
  // throwing.
  fs::copy_file(clips / ("clip." + ext), to, fs::copy_options::overwrite_existing);
  return to;
}

// Reads the whole file as raw bytes. Binary mode keeps every byte as stored, so the shifted ADTS
// copy and the fixture case compare exact content.
std::string get_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// utf8 decodes the string as UTF-8. latin1_bytes maps each byte to the character with the same
// code, so a Latin-1 frame writes those bytes back unchanged. This is how GBK bytes get planted in
// a tag: the four gbk_zhongwen bytes become four characters from U+00C4 to U+00D6.
String utf8(const std::string& s) { return String(s, String::UTF8); }
String latin1_bytes(const std::string& bytes) { return String(bytes, String::Latin1); }  // one char per byte

// One text frame to add: its four-character id, its values in order (several make a multi-valued
// frame), and the encoding it is written in, UTF-16 unless a case asks otherwise.
struct Frame {
  const char* id;
  std::vector<String> values;
  String::Type encoding = String::UTF16;
};

// Each Frame becomes its own new frame handed to the tag. Frames with the same id are added side
// by side, not merged, which the "only the first frame of a kind counts" case needs.
void add_frames(TagLib::ID3v2::Tag& tag, const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(f.id), f.encoding);
    TagLib::StringList list;
    for (const auto& v : f.values) list.append(v);
    frame->setText(list);
    tag.addFrame(frame);
  }
}

// ID3v2 frames written the way old Chinese players did: version 2.3, Latin-1 where asked.
void write_id3v2(const fs::path& p, const std::vector<Frame>& frames, TagLib::ID3v2::Version v = TagLib::ID3v2::v3) {
  // The extension is compared with its case kept, so only ".wav" and ".aiff" leave the MPEG
  // branch. ".MP3", ".aac", ".xyz" and ".flac" are all written as MPEG files with ID3v2.
  const std::string ext = p.extension().string();
  if (ext == ".wav") {
    TagLib::RIFF::WAV::File f(p.c_str());
    add_frames(*f.ID3v2Tag(), frames);
    // StripOthers leaves the ID3v2 tag as the only tag in the file, and v picks version 2.3 or
    // 2.4. ASSERT_TRUE returns from this void helper on failure; the caller's test is still marked
    // failed.
    ASSERT_TRUE(f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers, v));
  } else if (ext == ".aiff") {
    TagLib::RIFF::AIFF::File f(p.c_str());
    add_frames(*f.tag(), frames);
    ASSERT_TRUE(f.save(v));
  } else {
    TagLib::MPEG::File f(p.c_str());
    // ID3v2Tag(true) creates the tag, which the untagged clips lack.
    add_frames(*f.ID3v2Tag(true), frames);
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, v));
  }
}

// Fields are added with replace set to false, so repeated keys keep every value in insertion
// order; the "first of several values" and "first spelling wins" cases need this. ".flac" and
// ".ogg" pick their class, and anything else is opened as Opus.
void write_xiph(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& fields) {
  auto fill = [&](TagLib::Ogg::XiphComment& c) {
    for (const auto& [k, v] : fields) c.addField(k, utf8(v), false);
  };
  const std::string ext = p.extension().string();
  if (ext == ".flac") {
    TagLib::FLAC::File f(p.c_str());
    // xiphComment(true) creates the comment block when the FLAC clip has none.
    fill(*f.xiphComment(true));
    ASSERT_TRUE(f.save());
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(p.c_str());
    fill(*f.tag());
    ASSERT_TRUE(f.save());
  } else {
    TagLib::Ogg::Opus::File f(p.c_str());
    fill(*f.tag());
    ASSERT_TRUE(f.save());
  }
}

// Item keys are atom names read as Latin-1, so the escape "\251" stays the single character U+00A9
// that the name starts with, rather than being read as a UTF-8 sequence.
void write_mp4(const fs::path& p, const std::vector<std::pair<std::string, TagLib::MP4::Item>>& items) {
  TagLib::MP4::File f(p.c_str());
  for (const auto& [k, v] : items) f.tag()->setItem(String(k, String::Latin1), v);
  ASSERT_TRUE(f.save());
}

// A text item holding one string, decoded from UTF-8.
TagLib::MP4::Item mp4_text(const std::string& s) { return TagLib::MP4::Item(TagLib::StringList(utf8(s))); }

// Only title, artist and album are compared, each as an optional. `what` names the case that
// failed.
void expect_tags(const TrackTags& got, const TrackTags& want, const std::string& what) {
  EXPECT_EQ(got.title, want.title) << what;
  EXPECT_EQ(got.artist, want.artist) << what;
  EXPECT_EQ(got.album, want.album) << what;
}

// Drops whatever read_track_tags writes to stderr, such as the repair log. Tests that check the
// log capture it themselves. Every CaptureStderr has to be paired with GetCapturedStderr, even
// when the text is discarded.
TrackTags read_quietly(const fs::path& p) {
  testing::internal::CaptureStderr();
  TrackTags t = read_track_tags(p);
  testing::internal::GetCapturedStderr();
  return t;
}

// The raw-byte form goes into Latin-1 frames. The shown form is the same four codes as characters,
// which is eight bytes as UTF-8; that is the "len=8" in the log test.
const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";          // 中文 in GBK
const std::string mojibake_zhongwen = "\u00D6\u00D0\u00CE\u00C4";  // the same bytes shown one a character

// In every type, the title is GBK read one byte per character, the artist is proper Unicode, and
// the album is padded with ASCII spaces and U+3000. The expected result has the title repaired,
// the artist untouched and the album trimmed to "Album". Xiph and MP4 tags receive the mojibake
// already as Unicode text, not as raw bytes.
TEST(ReadTrackTags, EveryFormatReadsItsPrimaryTagAndRepairsIt) {
  const TrackTags want{"\u4E2D\u6587", "\u5218\u5FB7\u534E", "Album"};
  // "aac" goes through the MPEG branch of write_id3v2, like "mp3".
  for (const std::string ext : {"mp3", "aac", "wav", "aiff"}) {
    TempDir dir;
    const fs::path p = copy_clip(dir, ext);
    write_id3v2(p, {{"TIT2", {latin1_bytes(gbk_zhongwen)}, String::Latin1},
                    {"TPE1", {utf8("\u5218\u5FB7\u534E")}},
                    {"TALB", {utf8("  Album \u3000")}}});
    expect_tags(read_quietly(p), want, ext);
  }
  for (const std::string ext : {"flac", "ogg", "opus"}) {
    TempDir dir;
    const fs::path p = copy_clip(dir, ext);
    write_xiph(p, {{"TITLE", mojibake_zhongwen}, {"ARTIST", "\u5218\u5FB7\u534E"}, {"ALBUM", "  Album \u3000"}});
    expect_tags(read_quietly(p), want, ext);
  }
  TempDir dir;
  const fs::path p = copy_clip(dir, "m4a");
  write_mp4(p, {{"\251nam", mp4_text(mojibake_zhongwen)},
                {"\251ART", mp4_text("\u5218\u5FB7\u534E")},
                {"\251alb", mp4_text("  Album \u3000")}});
  expect_tags(read_quietly(p), want, "m4a");
}

// Where a title is kept: an ID3v2 frame of each text encoding, an MP4 item, Vorbis comments.
enum class Storage { id3v23_latin1, id3v24_utf8, id3v23_utf16, mp4, flac, ogg };

// Labels used only in failure messages. The empty string after the switch is reached only by a
// value outside the enum.
std::string storage_name(Storage s) {
  switch (s) {
    case Storage::id3v23_latin1: return "ID3v2.3 Latin-1";
    case Storage::id3v24_utf8: return "ID3v2.4 UTF-8";
    case Storage::id3v23_utf16: return "ID3v2.3 UTF-16";
    case Storage::mp4: return "M4A";
    case Storage::flac: return "FLAC";
    case Storage::ogg: return "Ogg Vorbis";
  }
  return {};
}

fs::path file_titled(const TempDir& dir, Storage s, const std::string& title) {
  switch (s) {
    case Storage::id3v23_latin1:
    case Storage::id3v24_utf8:
    case Storage::id3v23_utf16: {
      const fs::path p = copy_clip(dir, "mp3");
      const auto encoding = s == Storage::id3v23_latin1 ? String::Latin1
                            : s == Storage::id3v24_utf8 ? String::UTF8
                                                        : String::UTF16;
      // UTF-8 frames exist only in ID3v2.4, so that storage alone is saved as version 4. The other
      // two stay at 2.3.
      write_id3v2(p, {{"TIT2", {utf8(title)}, encoding}},
                  s == Storage::id3v24_utf8 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3);
      return p;
    }
    case Storage::mp4: {
      const fs::path p = copy_clip(dir, "m4a");
      write_mp4(p, {{"\251nam", mp4_text(title)}});
      return p;
    }
    case Storage::flac:
    case Storage::ogg: {
      // FLAC and Ogg Vorbis both take Vorbis comments through write_xiph. The extension chooses
      // which file class writes them.
      const fs::path p = copy_clip(dir, s == Storage::flac ? "flac" : "ogg");
      write_xiph(p, {{"TITLE", title}});
      return p;
    }
  }
  return {};
}

// A title shown one byte a character is Chinese stored as GBK (in a Latin-1 frame, or carried into a
// Unicode tag as it was shown) and is repaired; accented Latin that reads as intended is never turned
// into Chinese, whatever the tag stores it as.
TEST(ReadTrackTags, RepairTakesGbkAndLeavesAccentedLatinInEveryStorage) {
  struct Case {
    std::string stored, read;
  };
  // The first three cases are Chinese stored as GBK and shown one byte per character, one of them
  // behind Latin letters. All the rest are accented Latin that must come back unchanged.
  const Case cases[] = {
      {"\u00D6\u00D0\u00CE\u00C4", "\u4E2D\u6587"},  // 中文
      {"K\u00B8\u00E8\u00D6\u00AE\u00CD\u00F5", "K\u6B4C\u4E4B\u738B"},  // K歌之王
      {"Beyond \u00BA\u00A3\u00C0\u00AB\u00CC\u00EC\u00BF\u00D5", "Beyond \u6D77\u9614\u5929\u7A7A"},
      {"J\u00F3ga", "J\u00F3ga"},
      {"\u00C9chelle", "\u00C9chelle"},
      {"Beyonc\u00E9", "Beyonc\u00E9"},
      {"M\u00FCller", "M\u00FCller"},
      {"\u00C9t\u00E9", "\u00C9t\u00E9"},
      {"Ol\u00E9", "Ol\u00E9"},
      {"M\u00E1s", "M\u00E1s"},
      {"Caf\u00E9", "Caf\u00E9"},
      {"H\u00E9l\u00E8ne", "H\u00E9l\u00E8ne"},
      {"Can\u00E7\u00E3o", "Can\u00E7\u00E3o"},
  };
  // Every storage is tried with every case. A fresh TempDir per file keeps the copies from
  // meeting.
  for (const Storage s : {Storage::id3v23_latin1, Storage::id3v24_utf8, Storage::id3v23_utf16, Storage::mp4,
                          Storage::flac, Storage::ogg}) {
    for (const auto& c : cases) {
      TempDir dir;
      const fs::path p = file_titled(dir, s, c.stored);
      EXPECT_EQ(read_quietly(p).title, c.read) << storage_name(s) << ": " << c.stored;
    }
  }
  // Chinese that a Unicode tag holds is read as it is.
  for (const Storage s :
       {Storage::id3v24_utf8, Storage::id3v23_utf16, Storage::mp4, Storage::flac, Storage::ogg}) {
    // Chinese next to an accented Latin word is read unchanged. The Latin-1 frame is left out
    // because Latin-1 cannot hold U+6545.
    TempDir dir;
    EXPECT_EQ(read_quietly(file_titled(dir, s, "\u6545\u4E8B Caf\u00E9")).title, "\u6545\u4E8B Caf\u00E9")
        << storage_name(s);
  }
}

TEST(ReadTrackTags, ExtensionInCapitalsNamesTheSameType) {
  TempDir dir;
  // ".MP3" is neither ".wav" nor ".aiff", so write_id3v2 also treats it as MPEG. The reader must
  // then map the capital extension to the same type.
  const fs::path p = copy_clip(dir, "mp3", "SONG.MP3");
  write_id3v2(p, {{"TIT2", {utf8("Title")}}});
  expect_tags(read_quietly(p), {"Title", std::nullopt, std::nullopt}, "SONG.MP3");
}

TEST(ReadTrackTags, Id3v2ItemListsAndFirstItemRule) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    TrackTags want;
    // Version 2.3 is the default; only the multi-valued case writes 2.4.
    TagLib::ID3v2::Version version = TagLib::ID3v2::v3;
  };
  // Per the cases: TPE1 and TPE2 each win over TCOM, TCOM over TEXT, TEXT over TOPE, and TALB over
  // TOAL, whatever order the frames are written in. An empty or blank TIT2 falls through to TIT3
  // or TIT1. A second TIT2 is never consulted, so the third case expects three nones.
  const Case cases[] = {
      {"empty title falls back to subtitle", {{"TIT2", {utf8("")}}, {"TIT3", {utf8("Sub")}}}, {"Sub", {}, {}}},
      {"blank title falls back to content group", {{"TIT2", {utf8("   ")}}, {"TIT1", {utf8("Group")}}},
       {"Group", {}, {}}},
      {"only the first frame of a kind counts", {{"TIT2", {utf8("")}}, {"TIT2", {utf8("Second")}}}, {}},
      {"first value of a multi-valued frame", {{"TIT2", {utf8("One"), utf8("Two")}}}, {"One", {}, {}},
       TagLib::ID3v2::v4},
      {"track artist before the rest", {{"TCOM", {utf8("Composer")}}, {"TPE1", {utf8("Artist")}}},
       {{}, "Artist", {}}},
      {"album artist", {{"TPE2", {utf8("Band")}}, {"TCOM", {utf8("Composer")}}}, {{}, "Band", {}}},
      {"composer before lyricist", {{"TEXT", {utf8("Lyricist")}}, {"TCOM", {utf8("Composer")}}},
       {{}, "Composer", {}}},
      {"lyricist before original artist", {{"TOPE", {utf8("Original")}}, {"TEXT", {utf8("Lyricist")}}},
       {{}, "Lyricist", {}}},
      {"original artist last", {{"TOPE", {utf8("Original")}}}, {{}, "Original", {}}},
      {"original album title", {{"TOAL", {utf8("Old Album")}}}, {{}, {}, "Old Album"}},
      {"album title first", {{"TOAL", {utf8("Old")}}, {"TALB", {utf8("New")}}}, {{}, {}, "New"}},
      {"control characters cleaned", {{"TIT2", {utf8("A\tB  C")}}}, {"A B C", {}, {}}},
      {"supplementary characters kept", {{"TIT2", {utf8("\U0001D11E clef")}}}, {"\U0001D11E clef", {}, {}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = copy_clip(dir, "mp3");
    write_id3v2(p, c.frames, c.version);
    // Each case gets its own clip, so no frame from an earlier case is left in the file.
    expect_tags(read_quietly(p), c.want, c.name);
  }
}

TEST(ReadTrackTags, LoneSurrogateBecomesReplacementNotEmptyText) {
  TempDir dir;
  const fs::path p = copy_clip(dir, "mp3");
  TagLib::wstring units = L"Song ";
  // 0xD800 is a high surrogate with no low half after it. The expected title keeps "Song " and
  // shows U+FFFD in its place, instead of losing the whole title.
  units.push_back(static_cast<wchar_t>(0xD800));
  write_id3v2(p, {{"TIT2", {String(units)}, String::UTF16}});
  expect_tags(read_quietly(p), {"Song \uFFFD", {}, {}}, "lone surrogate");
}

TEST(ReadTrackTags, XiphItemLists) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    TrackTags want;
  };
  // All cases run on FLAC. Title order: TITLE, then SUBTITLE, then GROUPING. ALBUMARTIST wins over
  // "ALBUM ARTIST", PERFORMER over COMPOSER, AUTHOR over LYRICIST. An artist made only of spaces
  // and U+3000 counts as absent.
  const Case cases[] = {
      {"grouping when no title or subtitle", {{"GROUPING", "G"}}, {"G", {}, {}}},
      {"subtitle before grouping", {{"GROUPING", "G"}, {"SUBTITLE", "S"}}, {"S", {}, {}}},
      {"first of several values", {{"TITLE", "First"}, {"TITLE", "Second"}}, {"First", {}, {}}},
      {"second spelling of album artist", {{"ALBUM ARTIST", "Band"}}, {{}, "Band", {}}},
      {"first spelling wins", {{"ALBUM ARTIST", "Two"}, {"ALBUMARTIST", "One"}}, {{}, "One", {}}},
      {"performer before composer", {{"COMPOSER", "C"}, {"PERFORMER", "P"}}, {{}, "P", {}}},
      {"author is a writer", {{"AUTHOR", "W"}, {"LYRICIST", "L"}}, {{}, "W", {}}},
      {"lyricist", {{"LYRICIST", "L"}}, {{}, "L", {}}},
      {"blank artist falls through", {{"ARTIST", " \u3000 "}, {"COMPOSER", "C"}}, {{}, "C", {}}},
      {"field names are case-insensitive", {{"title", "T"}, {"album", "A"}}, {"T", {}, "A"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = copy_clip(dir, "flac");
    write_xiph(p, c.fields);
    expect_tags(read_quietly(p), c.want, c.name);
  }
}

TEST(ReadTrackTags, Mp4ItemLists) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, TagLib::MP4::Item>> items;
    TrackTags want;
  };
  // An item holding the integer 7 gives no title text, so the title falls through to "\251grp".
  // "----:" freeform keys supply the subtitle and lyricist. aART wins over "\251wrt".
  const Case cases[] = {
      {"freeform subtitle", {{"----:com.apple.iTunes:SUBTITLE", mp4_text("Sub")}}, {"Sub", {}, {}}},
      {"a title that holds no text gives nothing",
       {{"\251nam", TagLib::MP4::Item(7)}, {"\251grp", mp4_text("Group")}}, {"Group", {}, {}}},
      {"album artist", {{"aART", mp4_text("Band")}, {"\251wrt", mp4_text("Composer")}}, {{}, "Band", {}}},
      {"composer", {{"\251wrt", mp4_text("Composer")}}, {{}, "Composer", {}}},
      {"freeform lyricist", {{"----:com.apple.iTunes:LYRICIST", mp4_text("L")}}, {{}, "L", {}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = copy_clip(dir, "m4a");
    write_mp4(p, c.items);
    expect_tags(read_quietly(p), c.want, c.name);
  }
}

TEST(ReadTrackTags, FilesWithoutAUsablePrimaryTagGiveThreeNones) {
  // A properly tagged MP3 under a chosen name, so that the name alone decides whether it is read.
  auto tagged_mp3 = [](const TempDir& d, const std::string& name) {
    const fs::path p = copy_clip(d, "mp3", name);
    write_id3v2(p, {{"TIT2", {utf8("Title")}}, {"TPE1", {utf8("Artist")}}});
    return p;
  };
  // Plain text saved under an audio name, so the type's parser fails on it.
  auto garbage = [](const TempDir& d, const std::string& name) {
    const fs::path p = d.path() / name;
    std::ofstream(p) << "this is not an audio file at all, just some text";
    return p;
  };
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
  };
  // ID3v1, APE and RIFF INFO tags are real tags, but none is the primary tag of its type, so each
  // gives three nones. "mp3" and ".mp3" have no extension in std::filesystem's terms.
  const Case cases[] = {
      {"untagged mp3", [](const TempDir& d) { return copy_clip(d, "mp3"); }},
      {"mp3 with ID3v1 only",
       [](const TempDir& d) {
         const fs::path p = copy_clip(d, "mp3");
         TagLib::MPEG::File f(p.c_str());
         f.ID3v1Tag(true)->setTitle("Title");
         // The save results here go unchecked, unlike in the write helpers.
         f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers);
         return p;
       }},
      {"mp3 with APE only",
       [](const TempDir& d) {
         const fs::path p = copy_clip(d, "mp3");
         TagLib::MPEG::File f(p.c_str());
         f.APETag(true)->setTitle("Title");
         f.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers);
         return p;
       }},
      {"wav with RIFF INFO only",
       [](const TempDir& d) {
         const fs::path p = copy_clip(d, "wav");
         TagLib::RIFF::WAV::File f(p.c_str());
         f.InfoTag()->setTitle("Title");
         f.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripOthers);
         return p;
       }},
      {"unknown extension", [&](const TempDir& d) { return tagged_mp3(d, "song.xyz"); }},
      {"no extension", [&](const TempDir& d) { return tagged_mp3(d, "mp3"); }},
      {"only a leading dot", [&](const TempDir& d) { return tagged_mp3(d, ".mp3"); }},
      {"mp3 content named flac", [&](const TempDir& d) { return tagged_mp3(d, "song.flac"); }},
      {"corrupt m4a", [&](const TempDir& d) { return garbage(d, "bad.m4a"); }},
      {"corrupt flac", [&](const TempDir& d) { return garbage(d, "bad.flac"); }},
      {"corrupt ogg", [&](const TempDir& d) { return garbage(d, "bad.ogg"); }},
      {"empty opus", [](const TempDir& d) { return d.path() / "empty.opus"; }},
      {"missing file", [](const TempDir& d) { return d.path() / "missing.mp3"; }},
      {"folder named like a file",
       [](const TempDir& d) {
         fs::create_directory(d.path() / "folder.mp3");
         return d.path() / "folder.mp3";
       }},
      {"FIFO named like a file (must not block)",
       [](const TempDir& d) {
         const fs::path p = d.path() / "pipe.mp3";
         // A named pipe with no writer. A plain blocking open for reading would wait for a writer
         // that never comes, so this case passes only if the reader does not open it that way.
         mkfifo(p.c_str(), 0600);
         return p;
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every case's folder gets a zero-byte empty.opus before make runs. The "empty opus" case just
    // returns that path; all other cases ignore the file.
    std::ofstream(dir.path() / "empty.opus").close();
    const fs::path p = c.make(dir);
    testing::internal::CaptureStderr();
    const TrackTags t = read_track_tags(p);
    // Files that cannot be used must log nothing, not even a repair line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    expect_tags(t, {}, c.name);
  }
}

// Frames are written album, artist, title, yet the log lists title before album, so fields are
// logged in a fixed field order, not frame order. The artist has one accent in sixteen bytes and
// is never logged. "Caf\xE9" reads as "Café", looks garbled, fails both decodes and is returned as
// it was.
TEST(ReadTrackTags, LogsEachRepairedFieldInOrderWithThePath) {
  TempDir dir;
  const fs::path p = copy_clip(dir, "mp3");
  write_id3v2(p, {{"TALB", {latin1_bytes("Caf\xE9")}, String::Latin1},
                  {"TPE1", {utf8("Beyonc\u00E9 Knowles")}},
                  {"TIT2", {latin1_bytes(gbk_zhongwen)}, String::Latin1}});
  testing::internal::CaptureStderr();
  const TrackTags t = read_track_tags(p);
  const std::string err = testing::internal::GetCapturedStderr();
  expect_tags(t, {"\u4E2D\u6587", "Beyonc\u00E9 Knowles", "Caf\u00E9"}, "mixed");
  const std::string path = p.string();
  // "len=8" counts UTF-8 bytes of the shown text, while "len=4" counts the bytes recovered from
  // it: one per character, listed in decimal and then hex.
  const std::string expected = "[ENCODING] 检测到乱码 [title] 文件: " + path +
                               "\n"
                               "[ENCODING] 原始文本 (len=8): \u00D6\u00D0\u00CE\u00C4\n"
                               "[ENCODING] 字节序列 (len=4): [214, 208, 206, 196]\n"
                               "[ENCODING] 字节序列 (hex): d6d0cec4\n"
                               "[ENCODING] GBK解码成功 [title]: \u00D6\u00D0\u00CE\u00C4 -> \u4E2D\u6587\n"
                               "[ENCODING] 检测到乱码 [album] 文件: " +
                               path +
                               "\n"
                               "[ENCODING] 原始文本 (len=5): Caf\u00E9\n"
                               "[ENCODING] 字节序列 (len=4): [67, 97, 102, 233]\n"
                               "[ENCODING] 字节序列 (hex): 436166e9\n"
                               "[ENCODING] GBK解码失败\n"
                               "[ENCODING] GB18030解码失败\n"
                               "[ENCODING] 无法修复，返回原文本\n";
  EXPECT_EQ(err, expected);
}

// A path that is not UTF-8 is logged lossily; one holding a line break stays on its own line.
TEST(ReadTrackTags, PathIsLoggedAsOneLineOfText) {
  // "\xFF" is not UTF-8 and must show as U+FFFD. A newline in the name must show as a backslash
  // and "n", so the log line stays whole. Each shown form ends in "\n", so find matches only if
  // the path is the last text on its line.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"bad\xFFname.mp3", "bad\uFFFDname.mp3\n"},
      {"line\nbreak.mp3", "line\\nbreak.mp3\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = copy_clip(dir, "mp3", c.name);
    write_id3v2(p, {{"TIT2", {latin1_bytes(gbk_zhongwen)}, String::Latin1}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_track_tags(p).title, "\u4E2D\u6587");
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected text is built from the temp folder joined with the shown name, because the log
    // prints the full path.
    EXPECT_NE(err.find(std::string("文件: ") + (dir.path() / c.shown).string()), std::string::npos) << err;
  }
}

// What the tag writer relies on: the tag it creates and saves is the one read back.
TEST(TaggedFile, PrimaryTagCreatedForWritingIsReadBack) {
  // For every type, the tag created for writing must be the one read_track_tags reads. Otherwise
  // written tags would be silently lost.
  for (const std::string ext : {"mp3", "aac", "wav", "aiff", "flac", "ogg", "opus", "m4a"}) {
    TempDir dir;
    const fs::path p = copy_clip(dir, ext);
    {
      auto file = read_tagged_file(p, TagFileAccess::read_write);
      ASSERT_TRUE(file) << ext << ": " << file.error();
      // primary_tag(true) creates the tag when the clip has none.
      const PrimaryTag tag = file->primary_tag(true);
      // PrimaryTag is a variant. Pointer alternatives are passed through as TagLib::Tag*, while
      // any non-pointer alternative yields nullptr and fails the next assertion.
      TagLib::Tag* generic = std::visit(
          [](auto t) -> TagLib::Tag* {
            if constexpr (std::is_pointer_v<decltype(t)>)
              return t;
            else
              return nullptr;
          },
          tag);
      ASSERT_NE(generic, nullptr) << ext;
      generic->setTitle(utf8("\u5218\u5FB7\u534E"));
      generic->setArtist(utf8("Artist"));
      ASSERT_TRUE(file->file().save()) << ext;
      // Saving the file is not enough on its own: the deferred writes must also commit before the
      // data counts as written.
      ASSERT_TRUE(file->deferred_writes()->commit()) << ext;
    }
    // The inner scope has already destroyed the open file, so this read opens the saved file
    // afresh.
    expect_tags(read_quietly(p), {"\u5218\u5FB7\u534E", "Artist", {}}, ext);
  }
}

TEST(TaggedFile, OpenFailuresAreTold) {
  TempDir dir;
  // a.wma does not exist, yet the error is the unknown-format text. The extension is judged before
  // the file is opened.
  EXPECT_EQ(read_tagged_file(dir.path() / "a.wma").error(), unknown_format_text);
  // OS failures give the system message followed by its error number in parentheses.
  EXPECT_EQ(read_tagged_file(dir.path() / "missing.mp3").error(), "No such file or directory (os error 2)");
  fs::create_directory(dir.path() / "d.flac");
  EXPECT_EQ(read_tagged_file(dir.path() / "d.flac").error(), "Is a directory (os error 21)");
  std::ofstream(dir.path() / "x.m4a") << "garbage";
  EXPECT_EQ(read_tagged_file(dir.path() / "x.m4a").error(), "unable to parse the file as MP4");
}

TEST(AudioFileType, TakenFromTheLastExtensionIgnoringAsciiCase) {
  struct Case {
    const char* path;
    std::optional<AudioFileType> type;
  };
  const Case cases[] = {
      {"a.mp3", AudioFileType::mpeg},       {"/x/A.MP3", AudioFileType::mpeg},  {"a.aac", AudioFileType::aac},
      {"a.Wav", AudioFileType::wav},        {"a.aiff", AudioFileType::aiff},    {"a.FLAC", AudioFileType::flac},
      {"a.ogg", AudioFileType::ogg_vorbis}, {"a.opus", AudioFileType::opus},    {"b.tar.m4a", AudioFileType::mp4},
      {"mp3", std::nullopt},                {".mp3", std::nullopt},             {"a.mp3.bak", std::nullopt},
      {"a.", std::nullopt}, {"dir.mp3/", std::nullopt},
  };
  // "a.mp3.bak" is judged by ".bak". "a.", "mp3" and ".mp3" have no usable extension. "dir.mp3/"
  // ends in an empty file name, so it has no type either.
  for (const auto& c : cases) EXPECT_EQ(audio_file_type_from_path(c.path), c.type) << c.path;
}

TEST(TaglibStringToUtf8, SurrogatesPairedLoneOnesReplaced) {
  struct Case {
    std::vector<wchar_t> units;
    std::string utf8;
  };
  // A valid pair becomes one code point. Each unpaired unit becomes its own U+FFFD, including a
  // low half before a high half. A bad unit never swallows the valid pair after it.
  const Case cases[] = {
      {{L'A', 0xD834, 0xDD1E}, "A\U0001D11E"},
      {{0xD834}, "\uFFFD"},
      {{0xDD1E, L'B'}, "\uFFFDB"},
      {{0xDD1E, 0xD834}, "\uFFFD\uFFFD"},
      {{0xD834, 0xD834, 0xDD1E}, "\uFFFD\U0001D11E"},
      {{0x00D6, 0x4E2D}, "\u00D6\u4E2D"},
  };
  for (const auto& c : cases) {
    const String s(TagLib::wstring(c.units.begin(), c.units.end()));
    EXPECT_EQ(taglib_string_to_utf8(s), c.utf8);
  }
}

// TagLib's MPEG reader takes an ID3v2 tag found before the first valid MPEG frame. The quick look at
// the bytes that spares ADTS files its whole-stream read must give the reader's own answer: a table
// of layouts that hit each rule, at block edges too, and seeded random bytes full of near-misses.
TEST(Id3v2Search, AgreesWithTheMpegReader) {
  TempDir dir;
  // A fixed seed makes the random cases the same on every run.
  std::mt19937 rng(16);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Each frame is the fixed seven-byte header plus 360 random bytes, 367 bytes in all. So
  // adts(2000) is 734000 bytes, nearly three search blocks.
  auto adts = [&](std::size_t frames) {  // frames of 0xFFF1 headers and random payload
    std::string s;
    for (std::size_t i = 0; i < frames; ++i) s += std::string("\xFF\xF1\x50\x80\x2E\x7F\xFC", 7) + random_bytes(360);
    return s;
  };
  // The string is taken by value, so the caller's copy is unchanged. Zeros pad it when the write
  // would run past its end.
  auto put_at = [](std::string s, std::size_t at, const std::string& what) {
    if (s.size() < at + what.size()) s.resize(at + what.size(), '\0');
    return s.replace(at, what.size(), what);
  };
  // Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each): TagLib's valid frame.
  const std::string mpeg = put_at(std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0'), 417,
                                  std::string("\xFF\xFB\x90\x00", 4));
  // A header whose second byte is 0xFF (layer I at 288 kbit/s), followed by its next frame: TagLib
  // does not take it for a frame, at the start or later.
  const std::string layer1 = put_at(std::string("\xFF\xFF\x90\x00", 4), 312, "\xFF\xFF");
  // The ten-byte tag header "ID3", a version byte and zero flags and size, placed to trigger
  // detection.
  const std::string tag = "ID3\x04" + std::string(6, '\0');
  const std::size_t edge = 256 * 1024;  // the search reads blocks of this size

  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""}, {"two bytes", "ID"}, {"a tag header alone", "ID3"},
      {"ADTS without a tag", adts(2000)},
      {"ADTS after a tag", tag + adts(50)},
      {"a tag after leading bytes", "junk" + tag + adts(50)},
      {"a tag after an MPEG frame", adts(20) + mpeg + tag},
      {"an MPEG frame after a tag", adts(20) + tag + mpeg},
      {"a header without its next frame", adts(20) + mpeg.substr(0, 417) + std::string(20, '\0') + tag},
      {"layer I with 0xFF at the start", layer1 + tag},
      {"layer I with 0xFF later", "x" + layer1 + tag},
      {"the fixture", get_file(clips / "clip.aac")},
  };
  // At edge-3 the three bytes "ID3" end exactly at a block edge, and at edge-2 and edge-1 they are
  // split across it. At 2*edge-2 the 293600 bytes of adts(800) are padded with zeros up to the
  // second edge.
  for (std::size_t at : {edge - 3, edge - 2, edge - 1, edge, edge + 1, 2 * edge - 2}) {
    cases.push_back({"a tag at " + std::to_string(at), put_at(adts(800), at, tag)});
    // The two MPEG frames take 834 bytes, so the tag 1000 bytes after their start lies past them.
    cases.push_back({"a frame at " + std::to_string(at), put_at(put_at(adts(1500), at, mpeg), at + 1000, tag)});
  }
  for (int i = 0; i < 300; ++i) {
    // Short runs rich in 0xFF, sync-like and "ID3" pieces.
    static const std::string pieces[] = {"\xFF", "\xFF\xFB", "\xFF\xF1", "\xFF\xE2\x90", "I", "ID", "ID3", "\x90", "3"};
    std::string s;
    const std::size_t n = rng() % 60;
    // Up to 59 pieces, each a near-miss fragment two times in three, otherwise up to 39 random
    // bytes. One case in four then gets the two MPEG frames, and every case ends with up to 199
    // random bytes.
    for (std::size_t k = 0; k < n; ++k) s += (rng() % 3) ? pieces[rng() % std::size(pieces)] : random_bytes(rng() % 40);
    if (rng() % 4 == 0) s += mpeg;
    cases.push_back({"random " + std::to_string(i), s + random_bytes(rng() % 200)});
  }

  int with_tag = 0;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const fs::path p = dir.path() / "x.aac";
    // One path serves every case. trunc drops the previous case's longer content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // TagLib's own answer without reading audio properties is the reference that
    // mpeg_reader_finds_id3v2 must match.
    const bool taglib = TagLib::MPEG::File(p.c_str(), false).hasID3v2Tag();
    EXPECT_EQ(mpeg_reader_finds_id3v2(p), taglib);
    with_tag += taglib;
  }
  // Both answers occur in the table, so it tells them apart.
  EXPECT_GT(with_tag, 20);
  EXPECT_LT(with_tag, static_cast<int>(cases.size()) - 20);
}

// The tag of an ADTS file is read as before, also when it follows leading bytes.
TEST(ReadTrackTags, AdtsTagAfterLeadingBytesIsStillRead) {
  TempDir dir;
  const fs::path tagged = copy_clip(dir, "aac", "tagged.aac");
  write_id3v2(tagged, {{"TIT2", {utf8("Title")}}, {"TPE1", {utf8("Artist")}}});
  const fs::path shifted = dir.path() / "shifted.aac";
  // The same tagged bytes behind four leading bytes, so the tag no longer starts the file.
  std::ofstream(shifted, std::ios::binary) << "junk" << get_file(tagged);
  const fs::path untagged = copy_clip(dir, "aac", "untagged.aac");
  for (const auto& p : {tagged, shifted}) expect_tags(read_quietly(p), {"Title", "Artist", std::nullopt}, p.native());
  // The untagged fixture must give three nones; it must not pick up a tag from its stream.
  expect_tags(read_quietly(untagged), {std::nullopt, std::nullopt, std::nullopt}, "untagged.aac");
}

}  // namespace
}  // namespace audiary::scan
