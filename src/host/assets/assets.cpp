#include <brotli/decode.h>

#include "host/app.hpp"
#include "host/assets/embedded_table.hpp"

namespace audiary::host {

std::optional<Asset> embedded_asset(std::string_view path) {
  for (std::size_t i = 0; i < detail::kCompressedAssetCount; ++i) {
    const detail::CompressedAsset& a = detail::kCompressedAssets[i];
    if (a.path != path) continue;
    // Decompressed on every call: the page is requested once per load, and keeping only the
    // compressed form keeps the resident size small.
    std::string bytes(a.plain_size, '\0');
    std::size_t out_size = bytes.size();
    auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
    if (BrotliDecoderDecompress(a.size, a.data, &out_size, out) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != a.plain_size) {
      return std::nullopt;
    }
    return Asset{std::move(bytes), std::string(a.mime)};
  }
  return std::nullopt;
}

std::string_view window_icon_rgba() {
  return {reinterpret_cast<const char*>(detail::kWindowIcon), detail::kWindowIconSize};
}

}  // namespace audiary::host
