#pragma once
// Shared helpers of the acoustic fingerprint tests: a WAV writer, temporary folders, collecting sinks,
// an in-memory media input that can fail in the middle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "acoustid/decode.hpp"
#include "support/temp_dir.hpp"

namespace audiary::acoustid::testing {

namespace stdfs = std::filesystem;

inline stdfs::path fixture(const std::string& name) {
  return stdfs::path(AUDIARY_SOURCE_DIR) / "tests" / "fixtures" / "audio" / name;
}

inline std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using TempDir = test_support::TempDir;

inline void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A canonical RIFF/WAVE file around `data` (already in the format's byte layout).
inline std::string wav_bytes(const std::string& data, std::uint32_t rate, std::uint16_t channels,
                             std::uint16_t bits = 16, std::uint16_t format_tag = 1) {
  std::string s = "RIFF";
  put_u32(s, static_cast<std::uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put_u32(s, 16);
  put_u16(s, format_tag);
  put_u16(s, channels);
  put_u32(s, rate);
  const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
  put_u32(s, rate * block);
  put_u16(s, block);
  put_u16(s, bits);
  s += "data";
  put_u32(s, static_cast<std::uint32_t>(data.size()));
  s += data;
  return s;
}

inline std::string s16_data(const std::vector<std::int16_t>& samples) {
  std::string d(samples.size() * 2, '\0');
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!samples.empty()) std::memcpy(d.data(), samples.data(), d.size());
  return d;
}

// A 16-bit WAV of interleaved samples.
inline std::string wav_s16(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
  return wav_bytes(s16_data(samples), rate, channels);
}

inline std::vector<std::int16_t> random_signal(std::size_t n, std::uint32_t seed, int amplitude = 20000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<std::int16_t> s(n);
  for (auto& v : s) v = static_cast<std::int16_t>(dist(rng));
  return s;
}

// Collects the mono signal whole (fine for the short signals of the tests).
class VectorSink final : public MonoSink {
 public:
  void push(std::span<const std::int16_t> s) override { samples.insert(samples.end(), s.begin(), s.end()); }
  std::vector<std::int16_t> samples;
};

// A file held in memory; every read that reaches `fail_at` fails with `error` from there on.
class MemoryInput final : public MediaInput {
 public:
  explicit MemoryInput(std::string bytes, std::uint64_t fail_at = UINT64_MAX, int error = EIO)
      : bytes_(std::move(bytes)), fail_at_(fail_at), error_(error) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, int> read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    if (offset >= fail_at_) return std::unexpected(error_);
    if (offset >= bytes_.size()) return 0;
    std::uint64_t end = std::min<std::uint64_t>({offset + n, bytes_.size(), fail_at_});
    std::memcpy(buf, bytes_.data() + offset, static_cast<std::size_t>(end - offset));
    return static_cast<std::size_t>(end - offset);
  }

 private:
  std::string bytes_;
  std::uint64_t fail_at_;
  int error_;
};

}  // namespace audiary::acoustid::testing
