// Window test (label gui): the program's own window plays one committed clip of each format from the
// media server, seeks, reads lyrics beside a clip and gets a readable 404 for a missing one; a file
// removed after the scan and one with no audio say so; dialogs leave the sidebar where it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "host/window_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using audiary::json::Value;
using audiary::window_run::copy_clips;
using audiary::window_run::kArtifacts;
using audiary::window_run::kClips;
using audiary::window_run::run_library_check;
const std::vector<std::string> kFormats = {"pcm_s16.wav", "mp3_cbr.mp3", "flac.flac", "aac.m4a",
                                           "aac.aac",     "vorbis.ogg",  "opus.opus"};

// GBK without a mark: two Chinese lines and the sequences where decoders differ (A3 A0, the
// four-byte 81 30 81 30, a lone FF).
const std::string kGbkLrc =
    "[00:00.00]\xb5\xda\xd2\xbb\xd0\xd0\xb8\xe8\xb4\xca\r\n"      // 第一行歌词
    "[00:01.00]\xb1\xdf\xa3\xa0\xbd\xe7\x81\x30\x81\x30\xff\r\n";  // 边, U+3000, 界, U+0080, U+FFFD

// A figure the script may leave null: a clip that ended moves the queue on and loads the next one
// before its double click, so that one sees no load of its own; NaN also reads back as null.
double number_or(const Value& v, const char* key, double fallback) {
  return v.contains(key) && v[key].is_number() ? v[key].get<double>() : fallback;
}

TEST(PlayerWindow, PlaysEachFormatSeeksAndReadsLyrics) {
  audiary::test_support::TempDir dir{"audiary-player-window"};
  const stdfs::path library = dir / "library";
  copy_clips(library, kFormats);
  // Enough folders that the sidebar scrolls: a scroll bar that came or went with a dialog would move
  // its boxes.
  for (int i = 1; i <= 12; ++i) {
    const stdfs::path folder = library / ((i < 10 ? "folder 0" : "folder ") + std::to_string(i));
    stdfs::create_directories(folder);
    stdfs::copy_file(kClips / "mp3_cbr.mp3", folder / "copy.mp3");
  }
  std::ofstream(library / "mp3_cbr.lrc", std::ios::binary) << kGbkLrc;
  const auto run = run_library_check(AUDIARY_PLAYER_CHECK, "player-window", dir / "data", library);
  const std::string& log = run.log;
  ASSERT_EQ(run.rc, 0) << log;
  const Value& f = run.findings;
  ASSERT_TRUE(f.is_object()) << log;
  ASSERT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << log;
  EXPECT_NE(f.value("scan", "").find("Added 19 tracks"), std::string::npos) << f["scan"].dump();

  for (const auto& format : kFormats) {
    SCOPED_TRACE(format);
    const Value& p = f["formats"][format];
    EXPECT_TRUE(p["error"].is_null()) << "media error " << p["error"].dump();
    EXPECT_TRUE(p["playingMs"].is_number()) << "never reached 'playing'";
    EXPECT_GE(number_or(p, "maxTime", 0.0), 1.0) << "did not advance 1 s";
    EXPECT_TRUE(p.value("src", "").starts_with("http://127.0.0.1:")) << p["src"].dump();
    EXPECT_TRUE(p.value("src", "").ends_with("/" + format)) << p["src"].dump();
    std::printf("[ timing ] %-12s double click to 'playing' %7.1f ms, src to 'playing' %7.1f ms\n", format.c_str(),
                number_or(p, "playingMs", -1.0), number_or(p, "loadToPlayingMs", -1.0));
  }

  ASSERT_EQ(f["seeks"].size(), 3u) << f["seeks"].dump();
  for (const Value& s : f["seeks"]) {
    const double to = number_or(s, "to", -1.0);
    EXPECT_TRUE(s["ms"].is_number()) << "no 'seeked' after a seek to " << to;
    EXPECT_NEAR(number_or(s, "landed", -1.0), to, 0.15) << s.dump();
    std::printf("[ timing ] seek to %.1f s to 'seeked' %7.1f ms\n", to, number_or(s, "ms", -1.0));
  }

  // The engine's GBK decoder as the encoding standard has it, also through the page's lyric reading.
  EXPECT_EQ(f["gbk"].dump(), R"(["fffd","3000","80"])");
  EXPECT_EQ(f["lyricLines"].dump(), Value(std::vector<std::string>{"第一行歌词", "边\u3000界\u0080\ufffd"}).dump());

  // From app://localhost a missing .lrc reads as 404, not as a refused cross-origin read.
  EXPECT_EQ(f["origin"], "app://localhost");
  EXPECT_EQ(f["missingLrc"].dump(), R"({"status":404,"type":"text/plain"})");
  EXPECT_EQ(f["presentLrc"].dump(), R"({"status":200,"type":"text/plain; charset=utf-8"})");

  // A file removed after the scan says so and counts no play; a file with no audio keeps the
  // engine's reason. Both name the file, never the media address with its token.
  const std::string gone = (library / "folder 02" / "copy.mp3").string();
  const std::string broken = (library / "folder 01" / "copy.mp3").string();
  EXPECT_EQ(f.value("missingToast", ""), "播放失败: 文件不存在 (" + gone + ")，扫描文件夹可更新列表");
  EXPECT_EQ(f["missingCounted"], false);
  const std::string failed = f.value("brokenToast", "");
  EXPECT_TRUE(failed.starts_with("播放失败: ") && failed.ends_with(" (" + broken + ")")) << failed;
  EXPECT_EQ(failed.find("文件不存在"), std::string::npos) << failed;
  for (const std::string& toast : {f.value("missingToast", ""), failed}) EXPECT_EQ(toast.find("http"), std::string::npos) << toast;

  // Nothing of the sidebar moves while a dialog is open at 1400 x 900.
  EXPECT_EQ(f["viewport"].dump(), "[1400,900]");
  ASSERT_EQ(f["sidebar"].size(), 4u) << f["sidebar"].dump();
  for (const Value& d : f["sidebar"]) {
    SCOPED_TRACE(d.value("name", ""));
    EXPECT_EQ(d["opened"], true);
    EXPECT_TRUE(d["moved"].is_null()) << d["moved"].dump(2);
  }
  EXPECT_TRUE(stdfs::exists(kArtifacts / "player-window-dialog-1400x900.png"));
}

}  // namespace
