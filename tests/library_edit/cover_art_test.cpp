// get_cover_art: which picture of which tag answers, its MIME type and the answer's JSON.
#include <gtest/gtest.h>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>

#include <functional>

#include "edit_library.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// Builds the byte vector from the string's full size, not from a C string, so embedded NUL bytes
// survive: std::string("back\0\xFF", 6) stays 6 bytes long.
TagLib::ByteVector bytes(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }

// Appends an APIC frame with the given bytes, MIME type and picture type; addFrame hands the frame
// to the tag, which then owns it.
void add_apic(TagLib::ID3v2::Tag* tag, const std::string& data, const char* mime,
              TagLib::ID3v2::AttachedPictureFrame::Type type) {
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setPicture(bytes(data));
  frame->setMimeType(mime);
  frame->setType(type);
  tag->addFrame(frame);
}

// Every picture made here is marked FrontCover. Its caller passes it to addPicture, which takes
// ownership of it.
TagLib::FLAC::Picture* flac_picture(const std::string& data, const char* mime) {
  auto* p = new TagLib::FLAC::Picture;
  p->setData(bytes(data));
  p->setMimeType(mime);
  p->setType(TagLib::FLAC::Picture::FrontCover);
  return p;
}

// The expected answer for one picture.
std::string answer_for(const std::string& data, const std::string& mime) {
  // Builds the answer as a byte array followed by the MIME type, e.g. "pic" with image/jpeg gives
  // [[112,105,99],"image/jpeg"]. The unsigned char cast makes \xFF print as 255 rather than a
  // negative number.
  std::string out = "[[";
  for (std::size_t i = 0; i < data.size(); ++i) out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(data[i]));
  return out + "],\"" + mime + "\"]";
}

// Each case writes tags into a fresh copy of the fixture clip and expects the first picture found,
// whatever its picture type. A back cover stored first wins over a later front cover, FLAC picture
// blocks come before an ID3v2 APIC, and an APE item is used only when ID3v2 has none.
TEST(GetCoverArt, FirstPictureOfTheFirstTagHoldingOne) {
  using Pic = TagLib::ID3v2::AttachedPictureFrame;
  struct Case {
    const char* what;
    const char* ext;
    std::function<void(const stdfs::path&)> tag;
    std::string want;  // the answer
  };
  const Case cases[] = {
      {"back cover stored first", "mp3",
       [](const stdfs::path& p) {
         TagLib::MPEG::File f(p.c_str());
         add_apic(f.ID3v2Tag(true), std::string("back\0\xFF", 6), "image/png", Pic::BackCover);
         add_apic(f.ID3v2Tag(true), "front", "image/jpeg", Pic::FrontCover);
         f.save(TagLib::MPEG::File::ID3v2);
       },
       answer_for(std::string("back\0\xFF", 6), "image/png")},
      {"no MIME type", "mp3",
       [](const stdfs::path& p) {
         TagLib::MPEG::File f(p.c_str());
         // An empty MIME type is answered as image/jpeg, as the expected answer below shows.
         add_apic(f.ID3v2Tag(true), "pic", "", Pic::Other);
         f.save(TagLib::MPEG::File::ID3v2);
       },
       answer_for("pic", "image/jpeg")},
      {"only the APE tag has one", "mp3",
       [](const stdfs::path& p) {
         TagLib::MPEG::File f(p.c_str());
         f.ID3v2Tag(true)->setTitle("no picture here");
         // The APE binary item holds a file name, a NUL, then the picture. Only the bytes after
         // the NUL ("JPEG") come back, answered as image/jpeg.
         f.APETag(true)->setItem("Cover Art (Front)",
                                 TagLib::APE::Item("Cover Art (Front)", bytes(std::string("a.jpg\0JPEG", 10)), true));
         // StripNone keeps the tags the file already has while both ID3v2 and APE are saved.
         f.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE, TagLib::File::StripNone);
       },
       answer_for("JPEG", "image/jpeg")},
      {"picture blocks before the ID3v2 tag", "flac",
       [](const stdfs::path& p) {
         TagLib::FLAC::File f(p.c_str());
         f.addPicture(flac_picture("block", "image/gif"));
         f.ID3v2Tag(true)->setTitle("t");
         add_apic(f.ID3v2Tag(true), "id3", "image/png", Pic::FrontCover);
         f.save();
       },
       answer_for("block", "image/gif")},
      {"Vorbis comment picture", "ogg",
       [](const stdfs::path& p) {
         TagLib::Ogg::Vorbis::File f(p.c_str());
         f.tag()->addPicture(flac_picture("ogg pic", "image/webp"));
         f.save();
       },
       answer_for("ogg pic", "image/webp")},
      {"covr with its format", "m4a",
       [](const stdfs::path& p) {
         TagLib::MP4::File f(p.c_str());
         TagLib::MP4::CoverArtList covers;
         // Only the first covr entry answers, and its PNG format gives image/png.
         covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, bytes("png bytes")));
         covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes("second")));
         f.tag()->setItem("covr", TagLib::MP4::Item(covers));
         f.save();
       },
       answer_for("png bytes", "image/png")},
      {"no picture", "wav", [](const stdfs::path&) {}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditLibrary lib;
    // Copies the fixture clip for this extension into the library root as song.<ext>.
    const auto p = lib.clip(c.ext, std::string("song.") + c.ext);
    c.tag(p);
    EXPECT_EQ(lib.call("get_cover_art", {{"absPath", p.string()}}), c.want);
  }
}

// Files that cannot be read, whatever the reason, answer null. Only a path outside the root or an
// unset root gives an error, which call marks with a leading "!".
TEST(GetCoverArt, NullForWhatCannotBeReadErrorsForTheRoot) {
  EditLibrary lib;
  lib.write(lib / "a.wma", "x");
  lib.write(lib / "bad.m4a", "x");
  for (const char* rel : {"a.wma", "bad.m4a", "gone.mp3"})
    EXPECT_EQ(lib.call("get_cover_art", {{"absPath", (lib / rel).string()}}), "null") << rel;
  // Even when the text after an embedded NUL ends in .mp3, the answer stays null.
  EXPECT_EQ(lib.call("get_cover_art", {{"absPath", (lib / "a.wma").string() + std::string("\0.mp3", 5)}}), "null");
  // A real, readable clip is placed outside the root, so the error below can come only from the
  // root check.
  stdfs::copy_file(stdfs::path(AUDIARY_SOURCE_DIR) / "tests/fixtures/tags/clip.mp3", lib.outside("a.mp3"));
  EXPECT_EQ(lib.call("get_cover_art", {{"absPath", lib.outside("a.mp3").string()}}), "!path not under library root");
  // Passing false skips set_library_root, so the command finds no root at all.
  EditLibrary none(false);
  EXPECT_EQ(none.call("get_cover_art", {{"absPath", (none / "gone.mp3").string()}}), "!library root not set");
}

}  // namespace
}  // namespace audiary::library_edit
