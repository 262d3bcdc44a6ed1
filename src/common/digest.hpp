#pragma once
// SHA-256 and MD5 through OpenSSL EVP; the digest objects are fetched once per process.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace audiary::digest {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();  // 64 lower-case hex digits

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string md5_hex(std::string_view data);  // 32 lower-case hex digits
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace audiary::digest
