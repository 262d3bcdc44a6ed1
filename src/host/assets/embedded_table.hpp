#pragma once
// The tables that the build generates from the built page (see embed_assets.cpp) and assets.cpp reads.
#include <cstddef>
#include <string_view>

namespace audiary::host::detail {

struct CompressedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t plain_size;
};

extern const CompressedAsset kCompressedAssets[];
extern const std::size_t kCompressedAssetCount;

inline constexpr std::size_t kWindowIconSize = 16 * 16 * 4;
extern const unsigned char kWindowIcon[kWindowIconSize];

}  // namespace audiary::host::detail
