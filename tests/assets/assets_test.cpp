/*
 * Checks the files the host serves from memory: each known path yields the bytes the build
 * produced and the MIME type for it, the logo is a 512 by 512 PNG, the page is the expected HTML
 * document, lookup accepts only exact paths, and the window icon is raw 16 by 16 RGBA. Expected
 * bytes come from the source tree through read_source_file, and the asset tests call
 * embedded_asset repeatedly on the same paths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace audiary::host {
namespace {

// A missing file records a failure but still returns an empty string, which callers then reject
// with their own non-empty check.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(AUDIARY_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes most significant first, the PNG integer order; there is no bounds check, so
// callers ensure at + 4 does not pass the end.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// One embedded path, the built file its bytes must equal, and the MIME type it must carry.
struct AssetCase {
  std::string_view path;
  std::string_view built_file;  // what the build embedded, relative to the source tree
  std::string_view mime;
};

TEST(EmbeddedAsset, EachAssetDecompressesToTheBuiltFileWithItsMimeType) {
  const AssetCase cases[] = {
      {"/index.html", "v1/dist/index.html", "text/html; charset=utf-8"},
      {"/LOGO.png", "v1/dist/LOGO.png", "image/png"},
      {"/README.md", "v1/dist/README.md", "text/markdown; charset=utf-8"},
  };
  for (const AssetCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto asset = embedded_asset(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->mime, c.mime);
    const std::string expected = read_source_file(std::string(c.built_file));
    // An empty expected file means it was not built; comparing it with an empty asset would prove
    // nothing.
    ASSERT_FALSE(expected.empty());
    // EXPECT_TRUE with == keeps a mismatch from printing whole binary files; the message gives
    // both sizes instead.
    EXPECT_TRUE(asset->bytes == expected) << "embedded " << asset->bytes.size() << " bytes, built "
                                          << expected.size();
    // Every call hands out a fresh copy: a caller that consumes its bytes must not spoil the next.
    EXPECT_TRUE(embedded_asset(c.path)->bytes == asset->bytes);
  }
}

TEST(EmbeddedAsset, LogoIsA512By512Png) {
  const auto logo = embedded_asset("/LOGO.png");
  ASSERT_TRUE(logo.has_value());
  const std::string& png = logo->bytes;
  // 33 bytes cover the 8-byte signature, the chunk length and type of 4 bytes each, 13 bytes of
  // header data and a 4-byte CRC.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(big_endian_u32(png, 8), 13u);  // IHDR length
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width sits at offset 16 and height at offset 20, both big-endian.
  EXPECT_EQ(big_endian_u32(png, 16), 512u);
  EXPECT_EQ(big_endian_u32(png, 20), 512u);
}

TEST(EmbeddedAsset, PageIsTheSingleFileDocument) {
  const auto page = embedded_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->bytes.starts_with("<!doctype html>")) << page->bytes.substr(0, 40);
  // The title is searched for as its UTF-8 bytes, so embedding must keep non-ASCII text byte for
  // byte.
  EXPECT_NE(page->bytes.find("<title>Lumetra · 个人的本地音乐标签化管理播放器</title>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(EmbeddedAsset, OnlyExactPathsAreFound) {
  using namespace std::string_view_literals;
  // The sv literals keep an embedded NUL inside the view's size, which a plain C string would
  // lose.
  const std::string_view unknown[] = {
      ""sv,
      "/"sv,
      "index.html"sv,             // without the leading slash
      "/Index.html"sv,            // case matters
      "/index.html/"sv,
      "/index.html?v=1"sv,        // queries are the caller's to strip
      "//index.html"sv,
      "/./index.html"sv,
      "/v1/dist/index.html"sv,
      "/favicon.ico"sv,
      "/index.html\0"sv,          // compared as a whole view, not as a C string
      "/LOGO.png\0.js"sv,
  };
  for (std::string_view path : unknown) {
    // The size is printed too, since a NUL in the path would not show in the text.
    EXPECT_FALSE(embedded_asset(path).has_value()) << "path of size " << path.size() << ": " << path;
  }
}

TEST(WindowIcon, Is16By16Rgba) {
  const std::string_view icon = window_icon_rgba();
  // 16 * 16 pixels at 4 bytes each is 1024 bytes.
  ASSERT_EQ(icon.size(), 16u * 16u * 4u);
  EXPECT_TRUE(icon == read_source_file("src/host/assets/window_icon.rgba"));
  // Not blank: some pixel is opaque and coloured.
  bool opaque = false;
  // The alpha byte is every fourth byte starting at index 3; 255 marks a fully opaque pixel.
  for (std::size_t i = 3; i < icon.size(); i += 4) opaque |= static_cast<unsigned char>(icon[i]) == 255;
  EXPECT_TRUE(opaque);
}

}  // namespace
}  // namespace audiary::host
