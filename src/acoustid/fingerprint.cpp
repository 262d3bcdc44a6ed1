/*
 * Turns one audio input into an acoustic fingerprint by decoding it to 16 kHz mono straight into a
 * CodeBuilder, then hashing the finished codes into the id and copying duration and bitrate from
 * the decode info. Both public entry points share this path and differ only in how the decode is
 * called.
 */
#include "acoustid/fingerprint.hpp"

#include <utility>

#include "acoustid/codes.hpp"

namespace audiary::acoustid {

namespace {

template <class Decode>
std::expected<AcousticFingerprint, std::string> fingerprint_with(Decode decode) {
  CodeBuilder builder;
  auto info = decode(builder);
  // On a decode error, whatever codes the builder already collected are discarded.
  if (!info) return std::unexpected(std::move(info.error()));
  AcousticFingerprint out;
  out.fingerprint = builder.finish();
  // Fewer than 2,048 decoded samples give no complete frame and so no codes; this is refused
  // rather than hashing an empty list.
  if (out.fingerprint.empty()) return std::unexpected(std::string("audio too short"));
  out.acoust_id = acoust_id_of(out.fingerprint);
  out.duration = info->duration;
  out.bitrate = info->bitrate;
  return out;
}

}  // namespace

std::expected<AcousticFingerprint, std::string> compute_acoustic_fingerprint(const std::filesystem::path& path) {
  return fingerprint_with([&](MonoSink& sink) { return decode_mono_16k(path, sink); });
}

std::expected<AcousticFingerprint, std::string> compute_acoustic_fingerprint(MediaInput& input,
                                                                             const DecodeLimits& limits) {
  return fingerprint_with([&](MonoSink& sink) { return decode_mono_16k(input, sink, limits); });
}

}  // namespace audiary::acoustid
