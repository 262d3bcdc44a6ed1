// Decoding to 16 kHz mono: sample conversion, down-mix and picking as pure tables, then the FFmpeg path
// over small WAV files, damaged and truncated files, its error texts and the bitrate it reports.
#include "acoustid/decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

// Floats are scaled by 32768 and truncated toward zero, then clamped, with NaN giving 0. For
// example, 0.5 gives 16384, 0.99999 gives 32767.67 and so 32767, and 1.0 gives 32768, which is
// clamped to 32767.
TEST(SampleConversion, EveryFormatToS16) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  struct F32Case {
    float in;
    std::int16_t out;
  };
  for (auto [in, out] : std::vector<F32Case>{{1.5f, 32767},
                                             {1.0f, 32767},
                                             {-1.0f, -32768},
                                             {-1.5f, -32768},
                                             {0.00002f, 0},
                                             {-0.00004f, -1},  // truncation toward zero: -1.31 -> -1
                                             {0.5f, 16384},
                                             {0.99999f, 32767},
                                             {fnan, 0},
                                             {-fnan, 0},
                                             {finf, 32767},
                                             {-finf, -32768}}) {
    // The double path must agree with the float path on every case.
    EXPECT_EQ(s16_from_f32(in), out) << in;
    EXPECT_EQ(s16_from_f64(static_cast<double>(in)), out) << in;
  }
  // Unsigned 8-bit samples are offset by 128 and shifted left by 8, so 255 reaches only 32512.
  EXPECT_EQ(s16_from_u8(0), -32768);
  EXPECT_EQ(s16_from_u8(128), 0);
  EXPECT_EQ(s16_from_u8(255), 32512);
  EXPECT_EQ(s16_from_s16(-12345), -12345);
  // 24-bit values arrive shifted left by 8; the shift rounds toward minus infinity.
  struct IntCase {
    std::int64_t in;
    std::int16_t out;
  };
  // Taking the top 16 bits is an arithmetic shift by 16. -65537 gives -2 rather than -1, and 65535
  // gives 0.
  for (auto [in, out] : std::vector<IntCase>{{-8388608LL * 256, -32768},
                                             {8388607LL * 256, 32767},
                                             {-1LL * 256, -1},
                                             {255LL * 256, 0},
                                             {65536, 1},
                                             {65535, 0},
                                             {-65536, -1},
                                             {-65537, -2},
                                             {std::numeric_limits<std::int32_t>::min(), -32768},
                                             {std::numeric_limits<std::int32_t>::max(), 32767}}) {
    EXPECT_EQ(s16_from_s32(static_cast<std::int32_t>(in)), out) << in;
  }
  // 64-bit samples keep their top 16 bits: 1 << 48 gives 1, and -1 stays -1.
  EXPECT_EQ(s16_from_s64(std::numeric_limits<std::int64_t>::min()), -32768);
  EXPECT_EQ(s16_from_s64(std::numeric_limits<std::int64_t>::max()), 32767);
  EXPECT_EQ(s16_from_s64(-1), -1);
  EXPECT_EQ(s16_from_s64(std::int64_t{1} << 48), 1);
}

// A buffer view over interleaved 16-bit samples.
struct S16Buffer {
  std::vector<std::int16_t> data;
  const std::uint8_t* plane = nullptr;
  // Exposes the data as a single interleaved S16 plane. The frame count is the sample count
  // divided by the channel count.
  PcmBuffer view(int channels, int rate) {
    // The plane pointer is a member because b.planes points at it. The view is valid only while
    // this S16Buffer lives and its data is unchanged.
    plane = reinterpret_cast<const std::uint8_t*>(data.data());
    PcmBuffer b;
    b.format = SampleFormat::S16;
    b.channels = channels;
    b.frames = data.size() / static_cast<std::size_t>(channels);
    b.sample_rate = rate;
    b.planes = &plane;
    return b;
  }
};

// Feeds each buffer through one MonoPicker into a VectorSink. It checks that every push succeeds
// and that the picker's own sample count matches what the sink received.
std::vector<std::int16_t> pick_all(const std::vector<std::vector<std::int16_t>>& buffers, int channels, int rate) {
  VectorSink sink;
  MonoPicker picker(sink);
  for (const auto& data : buffers) {
    // Each buffer is copied into an S16Buffer that lives for one iteration, which is long enough
    // for the push that reads it.
    S16Buffer b{data};
    EXPECT_TRUE(picker.push(b.view(channels, rate)).has_value());
  }
  EXPECT_EQ(picker.samples(), sink.samples.size());
  return sink.samples;
}

// Sample i holds the value i, so each picked output reveals which input frame it came from.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), std::int16_t{0});
  return v;
}

// The mono value is the frame's sum divided by the channel count, truncated toward zero. (3, -4)
// gives -0.5, so 0; (-3, -4) gives -3; (10, 20, 31) gives 20. Two full-scale samples stay at
// 32767, so the sum cannot be kept in 16 bits.
TEST(MonoPicker, DownMixIsTheTruncatedMeanOfTheFrame) {
  struct Case {
    std::vector<std::int16_t> frame;
    std::int16_t mono;
  };
  for (const auto& [frame, mono] : std::vector<Case>{{{3, -4}, 0},
                                                     {{-3, -4}, -3},
                                                     {{-1, 0}, 0},
                                                     {{32767, 32767}, 32767},
                                                     {{-32768, -32768}, -32768},
                                                     {{10, 20, 31}, 20},
                                                     {{-10, -20, -31}, -20}}) {
    const int channels = static_cast<int>(frame.size());
    EXPECT_EQ(pick_all({frame}, channels, 16000), std::vector<std::int16_t>{mono});
  }
}

// Planar float frames convert first and then average. (1.0, -1.0) gives 32767 and -32768, whose
// mean of -0.5 truncates to 0; (NaN, 0.125) gives 0 and 4096, so 2048.
TEST(MonoPicker, PlanarAndInterleavedFormatsAgree) {
  // Two channels, planar float and interleaved unsigned 8-bit, against their 16-bit conversions.
  const std::vector<float> left = {0.5f, -0.25f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> right = {0.5f, 0.25f, -1.0f, 0.125f};
  const std::uint8_t* planes[2] = {reinterpret_cast<const std::uint8_t*>(left.data()),
                                   reinterpret_cast<const std::uint8_t*>(right.data())};
  PcmBuffer b;
  b.format = SampleFormat::F32;
  b.planar = true;
  b.channels = 2;
  b.frames = 4;
  b.sample_rate = 16000;
  b.planes = planes;
  VectorSink sink;
  MonoPicker picker(sink);
  ASSERT_TRUE(picker.push(b).has_value());
  EXPECT_EQ(sink.samples, (std::vector<std::int16_t>{16384, 0, 0, 2048}));

  // The same picker now gets two interleaved U8 frames. (0, 255) gives (-32768 + 32512) / 2, and
  // (128, 129) gives 256 / 2.
  const std::vector<std::uint8_t> u8 = {0, 255, 128, 129};
  const std::uint8_t* plane = u8.data();
  b.format = SampleFormat::U8;
  b.planar = false;
  b.frames = 2;
  b.planes = &plane;
  sink.samples.clear();
  ASSERT_TRUE(picker.push(b).has_value());
  EXPECT_EQ(sink.samples, (std::vector<std::int16_t>{(-32768 + 32512) / 2, 256 / 2}));
}

// One output is taken per added step of rate / 16000 frames, at the frame under the running
// position. At 44100 the step is 2.75625, so output 2 is at 5.51, frame 5, and 1152 frames give
// 418 outputs. At 8000 each frame is taken twice.
TEST(MonoPicker, PicksFramesAtRepeatedlyAddedPositions) {
  struct Case {
    int rate;
    std::size_t frames;
    std::size_t count;                                        // mono samples of one buffer
    std::vector<std::pair<std::size_t, std::int16_t>> picks;  // mono index -> frame index
  };
  const std::vector<Case> cases = {
      {16000, 1000, 1000, {{0, 0}, {999, 999}}},
      {8000, 1000, 2000, {{0, 0}, {1, 0}, {2, 1}, {1999, 999}}},
      {48000, 1152, 384, {{1, 3}, {383, 1149}}},
      {44100, 1152, 418, {{1, 2}, {2, 5}, {160, 441}, {417, 1149}}},
      // k * step is exactly 1,323 here, the sum of 480 additions just below it.
      {44100, 2000, 726, {{480, 1322}, {640, 1763}}},
      {22050, 1000, 726, {{640, 881}}},
      {11025, 1000, 1452, {{640, 440}}},
  };
  // Each case feeds one mono ramp, so every picked sample equals its frame index.
  for (const auto& c : cases) {
    auto mono = pick_all({ramp(c.frames)}, 1, c.rate);
    ASSERT_EQ(mono.size(), c.count) << c.rate;
    for (auto [i, frame] : c.picks) EXPECT_EQ(mono[i], frame) << c.rate << " sample " << i;
  }
}

// The picking position carries over between pushes, so splitting the same 20,000 stereo frames
// into buffers of any size must give the same output.
TEST(MonoPicker, ResultDoesNotDependOnBufferSizes) {
  const auto signal = random_signal(2 * 20000, 7);  // stereo frames
  for (int rate : {44100, 22050, 48000, 8000, 96000, 11025}) {
    const auto whole = pick_all({signal}, 2, rate);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1152}, std::size_t{4096}}) {
      std::vector<std::vector<std::int16_t>> parts;
      for (std::size_t f = 0; f < 20000; f += chunk) {
        const std::size_t end = std::min<std::size_t>(20000, f + chunk);
        parts.emplace_back(signal.begin() + 2 * f, signal.begin() + 2 * end);
      }
      EXPECT_EQ(pick_all(parts, 2, rate), whole) << rate << " in buffers of " << chunk;
    }
  }
}

// A mono buffer of 100s is followed by stereo frames of (200, 400), whose mean is 300. The total
// matches 2,000 frames of one layout, so the position runs on across the change of channel count.
TEST(MonoPicker, ChannelCountComesFromEachBuffer) {
  VectorSink sink;
  MonoPicker picker(sink);
  S16Buffer mono{std::vector<std::int16_t>(1000, 100)};
  std::vector<std::int16_t> stereo_data;
  for (int i = 0; i < 1000; ++i) stereo_data.insert(stereo_data.end(), {200, 400});
  S16Buffer stereo{stereo_data};
  ASSERT_TRUE(picker.push(mono.view(1, 44100)).has_value());
  const std::size_t first = sink.samples.size();
  ASSERT_TRUE(picker.push(stereo.view(2, 44100)).has_value());
  // As many samples as 2,000 frames of one layout give, each the mean of its own frame.
  EXPECT_EQ(sink.samples.size(), pick_all({ramp(2000)}, 1, 44100).size());
  for (std::size_t i = 0; i < sink.samples.size(); ++i) ASSERT_EQ(sink.samples[i], i < first ? 100 : 300) << i;
}

// After 1,152 frames at 44100 give 418 samples, a 16 kHz buffer restarts picking at its own first
// frame with a step of 1, so all 100 ramp values follow unchanged.
TEST(MonoPicker, NewSampleRateStartsAtItsFirstFrame) {
  VectorSink sink;
  MonoPicker picker(sink);
  S16Buffer a{ramp(1152)};
  S16Buffer b{ramp(100)};
  ASSERT_TRUE(picker.push(a.view(1, 44100)).has_value());
  ASSERT_EQ(sink.samples.size(), 418u);
  ASSERT_TRUE(picker.push(b.view(1, 16000)).has_value());
  ASSERT_EQ(sink.samples.size(), 518u);
  EXPECT_EQ(std::vector<std::int16_t>(sink.samples.begin() + 418, sink.samples.end()), ramp(100));
}

// With a cap of 10, buffers with zero channels or a zero rate are refused before anything reaches
// the sink. The first valid buffer then delivers its first 10 samples and fails with a
// limit-reached error.
TEST(MonoPicker, RefusesBuffersWithoutChannelsOrRateAndStopsAtTheCap) {
  VectorSink sink;
  MonoPicker picker(sink, 10);
  S16Buffer b{ramp(100)};
  auto no_channels = b.view(1, 16000);
  no_channels.channels = 0;
  EXPECT_EQ(picker.push(no_channels).error(), "malformed stream: decoded buffer has no channels");
  EXPECT_EQ(picker.push(b.view(1, 0)).error(), "malformed stream: decoded buffer has no sample rate");
  EXPECT_TRUE(sink.samples.empty());
  auto capped = picker.push(b.view(1, 16000));
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().starts_with("limit reached: ")) << capped.error();
  EXPECT_EQ(sink.samples, ramp(10));
}

// ---- Through FFmpeg ---------------------------------------------------------------------------

std::expected<std::vector<std::int16_t>, std::string> decode_bytes(const std::string& bytes,
                                                                   DecodeInfo* info = nullptr) {
  // Decodes bytes held in memory. It returns the samples and optionally the DecodeInfo, and checks
  // that the reported sample count equals what the sink received.
  MemoryInput input(bytes);
  VectorSink sink;
  auto r = decode_mono_16k(input, sink);
  if (!r) return std::unexpected(r.error());
  if (info) *info = *r;
  EXPECT_EQ(r->samples, sink.samples.size());
  return sink.samples;
}

// 16 kHz mono input comes out sample for sample, and its duration is 5000 / 16000 = 0.3125 s.
TEST(DecodeWav, SixteenKilohertzMonoPassesThroughUnchanged) {
  const auto signal = random_signal(5000, 3);
  DecodeInfo info;
  auto mono = decode_bytes(wav_s16(signal, 16000), &info);
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(*mono, signal);
  EXPECT_EQ(info.duration, 5000.0 / 16000.0);
}

TEST(DecodeWav, RatesAndLayoutsAsTheHeaderSays) {
  // Plain WAV has no channel mask: the count comes from the buffers, so mono stays mono.
  const auto signal = random_signal(4410 * 2, 5);
  auto stereo = decode_bytes(wav_s16(signal, 44100, 2));
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(*stereo, pick_all({signal}, 2, 44100));
  auto mono = decode_bytes(wav_s16(signal, 44100, 1));
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(*mono, pick_all({signal}, 1, 44100));
  // At 8 kHz every frame is taken twice, so 1,000 frames give 2,000 samples, the last being frame
  // 999.
  auto slow = decode_bytes(wav_s16(ramp(1000), 8000));
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(slow->size(), 2000u);
  EXPECT_EQ((*slow)[1999], 999);
}

// Counts without keeping: the signal of a header that lies about its rate is large.
class CountingSink final : public MonoSink {
 public:
  // Counts the samples only, so a 16-million-sample decode needs no memory to hold them.
  void push(std::span<const std::int16_t> s) override { count += s.size(); }
  std::uint64_t count = 0;
};

TEST(DecodeWav, TinyHeaderRateIsStreamedAndCapped) {
  // 1,000 frames "at 1 Hz" are 1,000 seconds: 16 million samples, streamed, not held.
  const std::string bytes = wav_s16(ramp(1000), 1);
  {
    MemoryInput input(bytes);
    CountingSink sink;
    auto r = decode_mono_16k(input, sink);
    ASSERT_TRUE(r.has_value()) << r.error();
    // At 1 Hz the step is 1/16000, so each of the 1,000 frames is repeated 16,000 times.
    EXPECT_EQ(sink.count, 16'000'000u);
    EXPECT_EQ(r->duration, 1000.0);
  }
  MemoryInput input(bytes);
  CountingSink sink;
  // With a limit of 1,000,000 samples, the same file fails instead of streaming on.
  auto r = decode_mono_16k(input, sink, DecodeLimits{1'000'000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("limit reached: ")) << r.error();
}

// The stream's stated rate wins over the container's, which wins over size and duration; each rounds
// to the nearest kbit/s.
TEST(AverageBitrate, StreamElseContainerElseSizeOverDuration) {
  // Zero means "not stated", and a negative rate is treated the same way. Rounding is to the
  // nearest kbit/s with halves going up: 255,500 gives 256. Size over duration is bytes times 8
  // over seconds: 51,095 × 8 / 1.2 = 340,633, giving 341. A zero size, or a zero or NaN duration,
  // gives no value; results beyond 32 bits are capped at the uint32 maximum.
  constexpr std::int64_t kNone = 0;
  struct Case {
    const char* name;
    std::int64_t stream;
    std::int64_t container;
    std::uint64_t size;
    double duration;
    std::optional<std::uint32_t> kbps;
  };
  const std::vector<Case> cases = {
      {"stream", 320'000, 328'146, 42'860, 1.04, 320},
      {"stream rounds down", 127'499, 999'000, 1, 1.0, 127},
      {"stream rounds up", 255'500, kNone, 0, 0.0, 256},
      {"container when the stream states none", kNone, 340'633, 51'095, 1.2, 341},
      {"container when the stream's is negative", -1, 64'600, 0, 0.0, 65},
      {"size over duration", kNone, kNone, 40'000, 1.0, 320},
      {"size over duration rounds", kNone, -5, 51'095, 1.2, 341},
      {"no duration", kNone, kNone, 51'095, 0.0, std::nullopt},
      {"duration not a number", kNone, kNone, 51'095, std::nan(""), std::nullopt},
      {"empty file", kNone, kNone, 0, 1.2, std::nullopt},
      {"beyond 32 bits from the stream", std::numeric_limits<std::int64_t>::max(), kNone, 0, 0.0,
       std::numeric_limits<std::uint32_t>::max()},
      {"beyond 32 bits from a tiny duration", kNone, kNone, 1'000'000, 1e-300,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(average_bitrate_kbps(c.stream, c.container, c.size, c.duration), c.kbps) << c.name;
  }
}

// What the decoder reports for real files: CBR and Xing-headed MP3, PCM, AAC and Vorbis state it on
// the stream; FLAC and Opus only through the container; a file that states no duration has none.
TEST(DecodeFile, ReportsTheAverageBitrate) {
  // The expected rates come from the fixture files named here.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"mp3_128k.mp3", 128}, {"mp3_320k.mp3", 320},
      {"mp3_cbr.mp3", 64},   {"mp3_vbr.mp3", 63},
      {"pcm_s16.wav", 706},  {"aac.m4a", 47},
      {"vorbis.ogg", 64},    {"flac.flac", 341},
      {"opus.opus", 77},     {"no_duration.mkv", std::nullopt},
  };
  for (const auto& [name, kbps] : cases) {
    CountingSink sink;
    auto r = decode_mono_16k(fixture(name), sink);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    EXPECT_EQ(r->bitrate, kbps) << name;
  }
  // 16 kHz mono 16-bit PCM made here: 256 kbit/s whatever its length.
  DecodeInfo info;
  // 16 kHz × 16 bits × 1 channel is 256,000 bit/s, whatever the length.
  ASSERT_TRUE(decode_bytes(wav_s16(random_signal(4000, 1), 16000), &info).has_value());
  EXPECT_EQ(info.bitrate, 256u);
}

TEST(DecodeFile, ChannelCountFollowsAnMp3ThatTurnsFromMonoToStereo) {
  VectorSink sink;
  auto r = decode_mono_16k(fixture("mono_then_stereo.mp3"), sink);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Two seconds of audio plus the encoders' priming and padding (well under 0.2 s); taking the track's
  // first channel count for every frame would make it about 3 s or 1.5 s.
  EXPECT_GE(sink.samples.size(), 32000u);
  EXPECT_LE(sink.samples.size(), 32000u + 3200u);
}

// Causes with a fixed wording are matched exactly. The others are matched by prefix, because the
// text after the prefix comes from FFmpeg.
TEST(DecodeFile, ErrorTexts) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  stdfs::create_directory(dir / "folder");
  write_bytes(dir / "empty.wav", "");
  write_bytes(dir / "text.mp3", "hello, this is not audio at all\n");
  // A WAV whose format tag has no decoder, which must fail when the decoder is created.
  write_bytes(dir / "unknown_codec.wav", wav_bytes(std::string(4000, '\x11'), 16000, 1, 16, 0x7777));
  // A header with no samples opens and probes but yields nothing, giving "no audio data decoded".
  write_bytes(dir / "no_data.wav", wav_s16({}, 16000));
  // The parser's AVERROR(EINVAL) on a cut-off MP3 head is FFmpeg's word, not a system error.
  write_bytes(dir / "head.mp3", read_bytes(fixture("mp3_cbr.mp3")).substr(0, 300));
  struct Case {
    stdfs::path path;
    std::string error;
    bool exact;
  };
  const std::vector<Case> cases = {
      {dir / "missing.wav", "open file failed: No such file or directory (os error 2)", true},
      {dir / "folder", "open file failed: Is a directory (os error 21)", true},
      {dir / "fifo", "open file failed: not a regular file", true},
      {dir / "empty.wav", "probe format failed: ", false},
      {dir / "text.mp3", "probe format failed: ", false},
      {fixture("picture.jpg"), "probe format failed: unsupported feature: container format", false},
      {fixture("video_only.mkv"), "no audio track found", true},
      {dir / "unknown_codec.wav", "create decoder failed: ", false},
      {dir / "no_data.wav", "no audio data decoded", true},
      {dir / "head.mp3", "probe format failed: malformed stream: Invalid argument", true},
  };
  for (const auto& c : cases) {
    VectorSink sink;
    auto r = decode_mono_16k(c.path, sink);
    ASSERT_FALSE(r.has_value()) << c.path;
    if (c.exact) {
      EXPECT_EQ(r.error(), c.error) << c.path;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.path << ": " << r.error();
    }
  }
}

// The input's reads fail with EIO from the given byte on. A failure halfway through the file ends
// the decode with an error instead of returning the samples read so far.
TEST(DecodeFile, ReadErrorFailsInsteadOfKeepingAPrefix) {
  const std::string flac = read_bytes(fixture("flac.flac"));
  const std::string mp3 = read_bytes(fixture("mp3_cbr.mp3"));
  const std::string wav = wav_s16(random_signal(160000, 9), 16000);
  for (const std::string* bytes : {&flac, &mp3, &wav}) {
    MemoryInput input(*bytes, bytes->size() / 2);
    VectorSink sink;
    auto r = decode_mono_16k(input, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "read file failed: Input/output error (os error 5)");
  }
  // A failure at byte 10 hits the probe, so the error carries the probe prefix instead.
  MemoryInput early(wav, 10);
  VectorSink sink;
  auto r = decode_mono_16k(early, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "probe format failed: Input/output error (os error 5)");
}

// A file cut to 60% of its bytes still decodes, to between 20% and 80% of the full sample count.
TEST(DecodeFile, TruncatedFilesKeepTheirPrefix) {
  for (const char* name :
       {"pcm_s16.wav", "pcm_s24.wav", "pcm_f32.wav", "pcm_s16.aiff", "pcm_s16.caf", "flac.flac", "flac.mkv", "alac.m4a",
        "mp3_cbr.mp3", "mp3_vbr.mp3", "mp3_no_xing.mp3", "vorbis.ogg", "opus.opus", "aac.m4a", "aac.aac"}) {
    const std::string bytes = read_bytes(fixture(name));
    auto whole = decode_bytes(bytes);
    ASSERT_TRUE(whole.has_value()) << name << ": " << whole.error();
    auto part = decode_bytes(bytes.substr(0, bytes.size() * 6 / 10));
    ASSERT_TRUE(part.has_value()) << name << ": " << part.error();
    EXPECT_GT(part->size(), whole->size() * 2 / 10) << name;  // container pages and headers cost some
    EXPECT_LT(part->size(), whole->size() * 8 / 10) << name;
    const std::string_view n(name);
    if (n.starts_with("pcm_") || n.starts_with("flac") || n.starts_with("alac")) {
      // Lossless: exactly the first samples of the whole decode.
      const std::size_t common = part->size() - 2;
      EXPECT_TRUE(std::equal(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(common), whole->begin()))
          << name;
    }
  }
}

// 1,500 bytes in the middle are overwritten with seeded random bytes. The decode must still
// succeed with more than half the samples, and with at most one second (16,000 samples) more than
// the whole file.
TEST(DecodeFile, DamagedPacketsAreSkipped) {
  for (const char* name : {"mp3_cbr.mp3", "aac.aac", "flac.flac", "vorbis.ogg"}) {
    std::string bytes = read_bytes(fixture(name));
    auto whole = decode_bytes(bytes);
    ASSERT_TRUE(whole.has_value()) << name;
    std::mt19937 rng(11);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1500; ++i) bytes[i] = static_cast<char>(rng());
    auto damaged = decode_bytes(bytes);
    ASSERT_TRUE(damaged.has_value()) << name << ": " << damaged.error();
    EXPECT_GT(damaged->size(), whole->size() / 2) << name;
    EXPECT_LE(damaged->size(), whole->size() + 16000) << name;
  }
}

}  // namespace
}  // namespace audiary::acoustid
