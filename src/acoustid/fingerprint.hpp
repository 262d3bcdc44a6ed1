#pragma once
// The acoustic fingerprint of one audio file: its band-energy codes, its acoustic id and the duration
// its header states, and its average bitrate.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acoustid/decode.hpp"

namespace audiary::acoustid {

struct AcousticFingerprint {
  std::string acoust_id;                   // 16 lower-case hex digits
  std::vector<std::uint32_t> fingerprint;  // one code per frame, each below 32,768; never empty
  double duration = 0.0;                   // seconds as stated by the stream, 0.0 when it states none
  std::optional<std::uint32_t> bitrate;    // kbit/s, the stream's average; none when nothing gives one
};

// Decodes the file and reduces it to its fingerprint. Errors: those of decode_mono_16k, unchanged, or
// "audio too short" (fewer than 2,048 samples at 16 kHz). Prints nothing, writes nothing, keeps no
// state: callable from any number of threads at once.
std::expected<AcousticFingerprint, std::string> compute_acoustic_fingerprint(const std::filesystem::path& path);
// The same over any input, with the decoder's limits (test seam).
std::expected<AcousticFingerprint, std::string> compute_acoustic_fingerprint(MediaInput& input,
                                                                             const DecodeLimits& limits = {});

}  // namespace audiary::acoustid
