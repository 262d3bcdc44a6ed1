#pragma once
// Decoding of one audio file to 16 kHz mono, signed 16-bit.
//
// The signal is streamed: the decoder's buffers are converted, down-mixed and picked to 16 kHz one at a
// time and handed to a sink, so memory does not grow with the length of the file. Picking is plain
// frame selection (no filter, no interpolation) at positions 0, step, step + step, ... counted over
// the whole track, so the result does not depend on how the decoder happens to cut its buffers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace audiary::acoustid {

inline constexpr int kMonoRate = 16000;
// 24 hours of 16 kHz samples; a header that claims a tiny sample rate must not make us produce
// samples without end.
inline constexpr std::uint64_t kMaxMonoSamples = 24ULL * 3600ULL * kMonoRate;

// ---- Sample conversion to signed 16-bit -------------------------------------------------------

inline std::int16_t s16_from_u8(std::uint8_t u) { return static_cast<std::int16_t>((int(u) - 128) * 256); }
inline std::int16_t s16_from_s16(std::int16_t s) { return s; }
// 24-bit audio arrives left-justified in 32 bits, so >> 16 here is the same as >> 8 on the 24-bit value.
// Right shifts of negative values round toward minus infinity.
inline std::int16_t s16_from_s32(std::int32_t s) { return static_cast<std::int16_t>(s >> 16); }
inline std::int16_t s16_from_s64(std::int64_t s) { return static_cast<std::int16_t>(s >> 48); }
// NaN becomes 0: converting it to an integer would be undefined.
inline std::int16_t s16_from_f32(float f) {
  if (std::isnan(f)) return 0;
  f = f < -1.0f ? -1.0f : (f > 1.0f ? 1.0f : f);
  float v = f * 32768.0f;
  v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
  return static_cast<std::int16_t>(v);
}
inline std::int16_t s16_from_f64(double f) {
  if (std::isnan(f)) return 0;
  f = f < -1.0 ? -1.0 : (f > 1.0 ? 1.0 : f);
  double v = f * 32768.0;
  v = v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v);
  return static_cast<std::int16_t>(v);
}

// ---- Down-mix and picking -----------------------------------------------------------------------

enum class SampleFormat { U8, S16, S32, S64, F32, F64 };

// One decoded buffer as the decoder delivered it: interleaved (one plane) or planar (one plane per
// channel), with its own channel count and sample rate.
struct PcmBuffer {
  SampleFormat format = SampleFormat::S16;
  bool planar = false;
  int channels = 0;
  std::size_t frames = 0;
  int sample_rate = 0;
  const std::uint8_t* const* planes = nullptr;
};

// Receives the mono signal in order, in chunks of any size.
class MonoSink {
 public:
  virtual ~MonoSink() = default;
  virtual void push(std::span<const std::int16_t> samples) = 0;
};

// Turns decoded buffers into 16 kHz mono. Each mono sample is the truncated mean of one frame's
// channels; the frame is picked at the integer part of a position that advances by rate / 16000 per
// sample by repeated addition and runs on across buffers. A change of sample rate starts the position
// afresh at the first frame of the new rate.
class MonoPicker {
 public:
  MonoPicker(MonoSink& sink, std::uint64_t max_samples = kMaxMonoSamples) : sink_(sink), max_(max_samples) {}
  MonoPicker(const MonoPicker&) = delete;
  MonoPicker& operator=(const MonoPicker&) = delete;

  // Fails for a buffer without channels or sample rate, and once the output would pass the cap
  // ("limit reached: ...").
  std::expected<void, std::string> push(const PcmBuffer& buffer);
  std::uint64_t samples() const { return emitted_; }

 private:
  template <class Read>
  std::expected<void, std::string> pick(const PcmBuffer& b, Read read);
  void flush();

  MonoSink& sink_;
  std::uint64_t max_;
  std::uint64_t emitted_ = 0;
  int rate_ = 0;
  double step_ = 0.0;
  double pos_ = 0.0;
  std::uint64_t base_ = 0;  // frames of the current rate before the current buffer
  std::size_t fill_ = 0;
  std::int16_t out_[4096];
};

// ---- Decoding a file ---------------------------------------------------------------------------

// Random-access bytes of one media file. The file form reads an open descriptor; tests substitute
// inputs that fail in the middle.
class MediaInput {
 public:
  virtual ~MediaInput() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes at `offset`; 0 at or past the end; the errno value on failure.
  virtual std::expected<std::size_t, int> read_at(std::uint64_t offset, void* buf, std::size_t n) = 0;
};

struct DecodeInfo {
  // Seconds, as the stream's header states it (the stream's duration, else the container's; a bitrate
  // estimate counts as stated); 0.0 when neither states one. Not derived from the decoded samples.
  double duration = 0.0;
  // Average bitrate in kbit/s (average_bitrate_kbps); none when nothing states or implies one.
  std::optional<std::uint32_t> bitrate;
  std::uint64_t samples = 0;  // mono samples handed to the sink
};

// The average bitrate of a stream in kbit/s, rounded to the nearest: the stream's stated bit rate,
// else the container's (both in bit/s, 0 or less when not stated), else the file's size in bits over
// its stated duration in seconds. None when no source gives a positive figure; at most UINT32_MAX.
std::optional<std::uint32_t> average_bitrate_kbps(std::int64_t stream_bit_rate,
                                                  std::int64_t container_bit_rate, std::uint64_t file_size,
                                                  double duration);

struct DecodeLimits {
  std::uint64_t max_samples = kMaxMonoSamples;
};

// Decodes the default audio track of the file at `path` from its first packet to its last and streams
// its 16 kHz mono signal into `sink`. Prints nothing; safe to call from many threads at once.
// Errors: "open file failed: {}", "probe format failed: {}", "no audio track found",
// "unknown sample rate", "create decoder failed: {}", "read file failed: {}" (a read error of the
// file in mid-stream; a stream that merely breaks off keeps what was decoded), "limit reached: {}",
// "no audio data decoded".
std::expected<DecodeInfo, std::string> decode_mono_16k(const std::filesystem::path& path, MonoSink& sink);
// The same over any input; the file form opens the file and calls this.
std::expected<DecodeInfo, std::string> decode_mono_16k(MediaInput& input, MonoSink& sink,
                                                       const DecodeLimits& limits = {});

}  // namespace audiary::acoustid
