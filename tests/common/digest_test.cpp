/*
 * Checks the hashing helpers: SHA-256 and MD5 against known digests, incremental SHA-256 fed in
 * uneven pieces against the one-shot result, a hasher starting over after each finish, many
 * threads hashing at once, and the lower-case hex encoding. Sha256 objects carry state between
 * update and finish, while sha256, sha256_hex and md5_hex hash a whole input in one call.
 */
#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace audiary::digest {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("The quick brown fox jumps over the lazy dog"),
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  const auto raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);

  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // A relative path with Chinese characters is digested as its UTF-8 bytes (checked with md5sum).
  EXPECT_EQ(md5_hex("\xE5\x91\xA8\xE6\x9D\xB0\xE4\xBC\xA6/\xE4\xB8\x83\xE9\x87\x8C\xE9\xA6\x99.mp3"),
            "e2da3fdb20bf8840cc640d2b388f138b");
  // Equal inputs with an embedded NUL hash equal, yet differ from "a", so the whole length is
  // hashed rather than stopping at the NUL.
  EXPECT_EQ(md5_hex(std::string("a\0b", 3)), md5_hex(std::string("a\0b", 3)));
  EXPECT_NE(md5_hex(std::string("a\0b", 3)), md5_hex("a"));
}

TEST(Digest, IncrementalEqualsOneShotAndRestartsAfterFinish) {
  std::string data(1 << 20, '\0');
  // A deterministic pattern over 1 MiB, so the one-shot digest is reproducible.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string whole = sha256_hex(data);

  Sha256 h;
  // Uneven pieces, an empty one among them.
  std::size_t pos = 0;
  // Sizes around 64, the SHA-256 block size, hit partial, exact and overfull blocks; the pieces
  // total 266433 bytes and the rest goes in through substr(pos).
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 4096u, 262144u}) {
    h.update(data.data() + pos, n);
    pos += n;
  }
  h.update(std::string_view(data).substr(pos));
  EXPECT_EQ(h.finish_hex(), whole);

  // The object starts over after finish.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  // A finish with no update since the previous finish yields the digest of empty input.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));
}

TEST(Digest, ConcurrentUse) {
  // The content pass hashes on every pool thread at once with the shared algorithm objects.
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      std::string r;
      // 200 rounds per thread, each with its own Sha256, keeping only the last result, which must
      // equal the single-thread digests.
      for (int i = 0; i < 200; ++i) {
        Sha256 h;
        h.update("abc");
        r = h.finish_hex() + md5_hex("abc");
      }
      results[t] = r;
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results)
    EXPECT_EQ(r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                 "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  // A length of zero yields an empty string.
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace audiary::digest
