#include "acoustid/decode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "common/fs.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace audiary::acoustid {

// ---- MonoPicker ----------------------------------------------------------------------------------

template <class Read>
std::expected<void, std::string> MonoPicker::pick(const PcmBuffer& b, Read read) {
  const std::size_t frames = b.frames;
  const int channels = b.channels;
  for (;;) {
    const auto f = static_cast<std::uint64_t>(pos_);  // pos_ >= 0: the integer part
    const std::uint64_t local = f - base_;            // positions never go back, so f >= base_
    if (local >= frames) break;
    if (emitted_ >= max_) {
      flush();
      return std::unexpected("limit reached: more than " + std::to_string(max_) + " samples of 16 kHz audio");
    }
    std::int32_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += read(static_cast<std::size_t>(local), c);
    out_[fill_++] = static_cast<std::int16_t>(sum / channels);
    ++emitted_;
    if (fill_ == std::size(out_)) flush();
    pos_ += step_;
  }
  base_ += frames;
  flush();
  return {};
}

void MonoPicker::flush() {
  if (fill_ == 0) return;
  sink_.push(std::span<const std::int16_t>(out_, fill_));
  fill_ = 0;
}

namespace {

template <class T>
T load(const std::uint8_t* p, std::size_t index) {
  T v;
  std::memcpy(&v, p + index * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

std::expected<void, std::string> MonoPicker::push(const PcmBuffer& b) {
  if (b.channels <= 0) return std::unexpected(std::string("malformed stream: decoded buffer has no channels"));
  if (b.sample_rate <= 0) return std::unexpected(std::string("malformed stream: decoded buffer has no sample rate"));
  if (b.frames == 0) return {};
  if (b.sample_rate != rate_) {
    rate_ = b.sample_rate;
    step_ = static_cast<double>(rate_) / 16000.0;
    pos_ = 0.0;
    base_ = 0;
  }
  const auto* const* planes = b.planes;
  const std::size_t ch = static_cast<std::size_t>(b.channels);
  auto run = [&](auto convert, auto tag) {
    using T = decltype(tag);
    if (b.planar) {
      return pick(b, [&](std::size_t f, int c) -> std::int32_t { return convert(load<T>(planes[c], f)); });
    }
    const std::uint8_t* p = planes[0];
    return pick(b, [&](std::size_t f, int c) -> std::int32_t { return convert(load<T>(p, f * ch + c)); });
  };
  switch (b.format) {
    case SampleFormat::U8:
      return run(s16_from_u8, std::uint8_t{});
    case SampleFormat::S16:
      return run(s16_from_s16, std::int16_t{});
    case SampleFormat::S32:
      return run(s16_from_s32, std::int32_t{});
    case SampleFormat::S64:
      return run(s16_from_s64, std::int64_t{});
    case SampleFormat::F32:
      return run(s16_from_f32, float{});
    case SampleFormat::F64:
      return run(s16_from_f64, double{});
  }
  return std::unexpected(std::string("unsupported feature: sample format"));
}

std::optional<std::uint32_t> average_bitrate_kbps(std::int64_t stream_bit_rate,
                                                  std::int64_t container_bit_rate, std::uint64_t file_size,
                                                  double duration) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t kbps;
  if (stream_bit_rate > 0 || container_bit_rate > 0) {
    const auto bps = static_cast<std::uint64_t>(stream_bit_rate > 0 ? stream_bit_rate : container_bit_rate);
    kbps = bps / 1000 + (bps % 1000 >= 500 ? 1 : 0);
  } else if (file_size > 0 && duration > 0.0 && std::isfinite(duration)) {
    const double k = std::round(static_cast<double>(file_size) * 8.0 / duration / 1000.0);
    kbps = k < static_cast<double>(kMax) ? static_cast<std::uint64_t>(k) : kMax;
  } else {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::min(kbps, kMax));
}

// ---- FFmpeg ---------------------------------------------------------------------------------------

namespace {

constexpr int kReadBufferSize = 65536;
// The containers we read; probing picks among all of FFmpeg's readers, so anything else is refused
// after the probe instead of being half-read by a reader we never meant to use.
constexpr const char* kFormatWhitelist = "wav,aiff,ogg,matroska,webm,mov,mp4,m4a,caf,aac,mp3,flac";

void silence_ffmpeg_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

// The failure description forms shared by every step. A code from FFmpeg is told in FFmpeg's own words,
// also when it borrows an errno value (a parser's AVERROR(EINVAL) is bad data, not a system failure):
// real system errors come only from our I/O callbacks, which record them in IoState and are reported
// with the system's text before a code ever gets here.
std::string describe(int err) {
  if (err == AVERROR_INVALIDDATA) return "malformed stream: " + av_text(err);
  if (err == AVERROR_EOF) return "malformed stream: unexpected end of stream";
  if (err == AVERROR_PATCHWELCOME || err == AVERROR_DECODER_NOT_FOUND || err == AVERROR_DEMUXER_NOT_FOUND ||
      err == AVERROR(ENOSYS))
    return "unsupported feature: " + av_text(err);
  if (err == AVERROR(ENOMEM)) return "limit reached: out of memory";
  return "malformed stream: " + av_text(err);
}

class FdInput final : public MediaInput {
 public:
  FdInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, int> read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Our side of FFmpeg's I/O context: every byte FFmpeg sees comes through here, so a read error of the
// file is recorded here and told apart from a stream that simply ends.
struct IoState {
  MediaInput* input;
  std::uint64_t pos = 0;
  int read_errno = 0;
};

int io_read(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<IoState*>(opaque);
  if (size <= 0) return 0;
  auto r = io->input->read_at(io->pos, buf, static_cast<std::size_t>(size));
  if (!r) {
    io->read_errno = r.error();
    return AVERROR(r.error());
  }
  if (*r == 0) return AVERROR_EOF;
  io->pos += *r;
  return static_cast<int>(*r);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<IoState*>(opaque);
  const auto size = static_cast<std::int64_t>(io->input->size());
  whence &= ~AVSEEK_FORCE;
  std::int64_t target;
  switch (whence) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<std::int64_t>(io->pos) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  io->pos = static_cast<std::uint64_t>(target);
  return target;
}

// Demuxers that would open a second resource (external references, playlists) are refused: we read
// exactly the one file we were given.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct Demuxing {
  AVIOContext* avio = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  AVDictionary* options = nullptr;
  ~Demuxing() {
    av_dict_free(&options);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    if (fmt != nullptr) avformat_close_input(&fmt);  // custom I/O: leaves avio to us
    if (avio != nullptr) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }
};

bool map_format(int f, SampleFormat& out, bool& planar) {
  planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f)) != 0;
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f))) {
    case AV_SAMPLE_FMT_U8:
      out = SampleFormat::U8;
      return true;
    case AV_SAMPLE_FMT_S16:
      out = SampleFormat::S16;
      return true;
    case AV_SAMPLE_FMT_S32:
      out = SampleFormat::S32;
      return true;
    case AV_SAMPLE_FMT_S64:
      out = SampleFormat::S64;
      return true;
    case AV_SAMPLE_FMT_FLT:
      out = SampleFormat::F32;
      return true;
    case AV_SAMPLE_FMT_DBL:
      out = SampleFormat::F64;
      return true;
    default:
      return false;
  }
}

double stated_duration(const AVFormatContext* fmt, const AVStream* st) {
  if (st->duration != AV_NOPTS_VALUE && st->duration >= 0 && st->time_base.den > 0) {
    return static_cast<double>(st->duration) * static_cast<double>(st->time_base.num) /
           static_cast<double>(st->time_base.den);
  }
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0) {
    return static_cast<double>(fmt->duration) / static_cast<double>(AV_TIME_BASE);
  }
  return 0.0;
}

}  // namespace

std::expected<DecodeInfo, std::string> decode_mono_16k(MediaInput& input, MonoSink& sink, const DecodeLimits& limits) {
  silence_ffmpeg_once();
  using R = std::expected<DecodeInfo, std::string>;
  auto fail = [](std::string text) { return R(std::unexpect, std::move(text)); };

  IoState io{&input};
  Demuxing d;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
  if (buffer == nullptr) return fail("probe format failed: limit reached: out of memory");
  d.avio = avio_alloc_context(buffer, kReadBufferSize, 0, &io, io_read, nullptr, io_seek);
  if (d.avio == nullptr) {
    av_free(buffer);
    return fail("probe format failed: limit reached: out of memory");
  }
  auto read_failure = [&] { return fail("read file failed: " + fs::os_error_text(io.read_errno)); };

  // Content-only probing: no file name, no extension, no protocol.
  const AVInputFormat* format = nullptr;
  int ret = av_probe_input_buffer2(d.avio, &format, "", nullptr, 0, 0);
  if (ret < 0 || format == nullptr) {
    if (io.read_errno != 0) return fail("probe format failed: " + fs::os_error_text(io.read_errno));
    if (ret == AVERROR_INVALIDDATA || format == nullptr)
      return fail("probe format failed: unsupported feature: unrecognised container format");
    return fail("probe format failed: " + describe(ret));
  }
  if (av_match_list(format->name, kFormatWhitelist, ',') <= 0) {
    return fail(std::string("probe format failed: unsupported feature: container format ") + format->name +
                " is not supported");
  }

  d.fmt = avformat_alloc_context();
  if (d.fmt == nullptr) return fail("probe format failed: limit reached: out of memory");
  d.fmt->pb = d.avio;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->io_open = refuse_io_open;
  d.fmt->format_whitelist = av_strdup(kFormatWhitelist);
  // Gapless trimming off: the priming and filler frames stay in the output.
  av_dict_set(&d.options, "ignore_editlist", "1", 0);
  ret = avformat_open_input(&d.fmt, "", format, &d.options);
  if (ret < 0) {
    // avformat_open_input frees the context on failure.
    d.fmt = nullptr;
    if (io.read_errno != 0) return fail("probe format failed: " + fs::os_error_text(io.read_errno));
    return fail("probe format failed: " + describe(ret));
  }
  // Raw ADTS and MP3 often state no sample rate until a few packets have been looked at.
  ret = avformat_find_stream_info(d.fmt, nullptr);
  if (io.read_errno != 0) return read_failure();
  if (ret < 0) return fail("probe format failed: " + describe(ret));

  const int index = av_find_best_stream(d.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return fail("no audio track found");
  AVStream* st = d.fmt->streams[index];
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != index) d.fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* par = st->codecpar;
  if (par->sample_rate <= 0) return fail("unknown sample rate");
  DecodeInfo info;
  info.duration = stated_duration(d.fmt, st);
  info.bitrate = average_bitrate_kbps(par->bit_rate, d.fmt->bit_rate, input.size(), info.duration);

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) {
    return fail(std::string("create decoder failed: unsupported feature: no decoder for codec ") +
                avcodec_get_name(par->codec_id));
  }
  d.dec = avcodec_alloc_context3(codec);
  if (d.dec == nullptr) return fail("create decoder failed: limit reached: out of memory");
  ret = avcodec_parameters_to_context(d.dec, par);
  if (ret < 0) return fail("create decoder failed: " + describe(ret));
  d.dec->pkt_timebase = st->time_base;
  d.dec->thread_count = 1;  // files already run in parallel on the pool
  d.dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  ret = avcodec_open2(d.dec, codec, nullptr);
  if (ret < 0) return fail("create decoder failed: " + describe(ret));

  d.pkt = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.pkt == nullptr || d.frame == nullptr) return fail("limit reached: out of memory");

  MonoPicker picker(sink, limits.max_samples);
  std::string picker_error;
  // Hands every frame the decoder has ready to the picker; a frame that fails to decode is skipped.
  auto drain = [&]() -> bool {
    for (int errors = 0;;) {
      int r = avcodec_receive_frame(d.dec, d.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        // A decoding error: the packet's audio is skipped. A decoder that keeps failing without
        // taking new input must not hold us here.
        if (++errors > 64) return true;
        continue;
      }
      errors = 0;
      PcmBuffer buf;
      bool ok = map_format(d.frame->format, buf.format, buf.planar);
      if (!ok) {
        const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(d.frame->format));
        picker_error = std::string("unsupported feature: sample format ") + (name ? name : "unknown");
        av_frame_unref(d.frame);
        return false;
      }
      buf.channels = d.frame->ch_layout.nb_channels;
      buf.frames = d.frame->nb_samples > 0 ? static_cast<std::size_t>(d.frame->nb_samples) : 0;
      buf.sample_rate = d.frame->sample_rate;
      buf.planes = d.frame->extended_data;
      auto pushed = picker.push(buf);
      av_frame_unref(d.frame);
      if (!pushed) {
        picker_error = std::move(pushed.error());
        return false;
      }
    }
  };

  for (;;) {
    ret = av_read_frame(d.fmt, d.pkt);
    if (ret == AVERROR(EAGAIN)) continue;
    if (ret < 0) {
      // The end of the stream, or a stream that breaks off: what was decoded stays. A read error of
      // the file itself is not an end: a partial fingerprint would be kept as if it were whole.
      if (io.read_errno != 0) return read_failure();
      break;
    }
    if (d.pkt->stream_index != index) {
      av_packet_unref(d.pkt);
      continue;
    }
    ret = avcodec_send_packet(d.dec, d.pkt);
    av_packet_unref(d.pkt);
    if (ret < 0 && ret != AVERROR(EAGAIN)) continue;  // the packet is dropped
    if (!drain()) return fail(std::move(picker_error));
  }
  // Frames the decoder still holds.
  if (avcodec_send_packet(d.dec, nullptr) >= 0) {
    if (!drain()) return fail(std::move(picker_error));
  }

  info.samples = picker.samples();
  if (info.samples == 0) return fail("no audio data decoded");
  return info;
}

std::expected<DecodeInfo, std::string> decode_mono_16k(const std::filesystem::path& path, MonoSink& sink) {
  auto file = fs::open_regular(path);
  if (!file) return std::unexpected("open file failed: " + file.error());
  FdInput input(file->fd.get(), file->size);
  return decode_mono_16k(input, sink);
}

}  // namespace audiary::acoustid
