#include "common/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace audiary::digest {

namespace {

// Fetching an algorithm walks the provider tables under a lock; doing it once keeps the per-file
// hashing of the parallel passes free of that contention. The objects live for the whole process.
const EVP_MD* fetch_or_die(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    // Without a working libcrypto no record can be identified; there is nothing sensible to go on with.
    std::fprintf(stderr, "audiary: OpenSSL has no %s digest\n", name);
    std::abort();
  }
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_or_die("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* md = fetch_or_die("MD5");
  return md;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "audiary: %s failed\n", what);
  std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    die("EVP_Digest");
  return out;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1)
    die("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) die("SHA-256 update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    die("SHA-256 final");
  // Start over so the object can digest another input.
  if (EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1) die("SHA-256 init");
  return out;
}

std::string Sha256::finish_hex() {
  const auto d = finish();
  return to_hex(d.data(), d.size());
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return one_shot<32>(sha256_md(), data); }

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return to_hex(d.data(), d.size());
}

std::string md5_hex(std::string_view data) {
  const auto d = one_shot<16>(md5_md(), data);
  return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace audiary::digest
