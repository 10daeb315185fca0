/*
 * Builds the icon in memory and checks it byte by byte against the ICO layout, without an image
 * library. The first test pins the size and the header fields. The second relies on that layout to
 * find each pixel and its mask bit, so a layout change has to reach the offset constants too. The
 * last one compares the served answer with the same bytes.
 */
#include "server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvane::server {
namespace {

// Little-endian reads at a byte offset.
struct Reader {
  // Held by reference, so the string must outlive the reader.
  const std::string& b;
  // The cast to an unsigned byte stops values from 0x80 up from being sign-extended. A body that
  // is too short makes at() throw, which fails the test instead of reading past the end.
  uint32_t U8(size_t at) const { return static_cast<uint8_t>(b.at(at)); }
  uint32_t U16(size_t at) const { return U8(at) | U8(at + 1) << 8; }
  uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }
};

// The 6-byte directory and one 16-byte entry end at 22, the 40-byte bitmap header at 62 and the 32
// * 32 * 4 pixel bytes at 4158. The mask's 128 bytes then complete the 4286.
constexpr size_t kDir = 6, kBmp = 22, kPixels = kBmp + 40,
                 kMask = kPixels + 4096;

TEST(NewFavicon, IsOneIconInTheIcoLayout) {
  const favicon icon = NewFavicon();
  const std::string& b = icon.Body();
  ASSERT_EQ(b.size(), 4286u);
  const Reader r{b};

  struct Field {
    const char* name;
    size_t at;
    int width;  // bytes
    uint32_t want;
  };
  const Field fields[] = {
      {"reserved", 0, 2, 0},
      {"type icon", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"entry width", kDir + 0, 1, 32},
      {"entry height", kDir + 1, 1, 32},
      {"entry colours", kDir + 2, 1, 0},
      {"entry reserved", kDir + 3, 1, 0},
      {"entry planes", kDir + 4, 2, 1},
      {"entry bits", kDir + 6, 2, 32},
      {"entry size", kDir + 8, 4, 4264},
      {"entry offset", kDir + 12, 4, 22},
      {"header size", kBmp + 0, 4, 40},
      {"bitmap width", kBmp + 4, 4, 32},
      {"bitmap height (image and mask)", kBmp + 8, 4, 64},
      {"bitmap planes", kBmp + 12, 2, 1},
      {"bitmap bits", kBmp + 14, 2, 32},
      {"compression", kBmp + 16, 4, 0},
      {"image size", kBmp + 20, 4, 4096 + 128},
      {"x resolution", kBmp + 24, 4, 0},
      {"y resolution", kBmp + 28, 4, 0},
      {"colours used", kBmp + 32, 4, 0},
      {"important colours", kBmp + 36, 4, 0},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const uint32_t got = f.width == 1   ? r.U8(f.at)
                         : f.width == 2 ? r.U16(f.at)
                                        : r.U32(f.at);
    EXPECT_EQ(got, f.want);
  }
  // The explicit length is needed because the literal starts with a zero byte.
  EXPECT_EQ(b.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(r.U32(kDir + 12) + r.U32(kDir + 8), b.size());
}

TEST(NewFavicon, MaskAgreesWithAlphaAndThePictureIsThere) {
  const favicon icon = NewFavicon();
  const Reader r{icon.Body()};
  int opaque = 0, clear = 0, blueish = 0;
  // Rows are stored bottom-up in both the pixels and the mask.
  for (int row = 0; row < 32; ++row) {
    for (int x = 0; x < 32; ++x) {
      // Four bytes a pixel in the order blue, green, red, alpha.
      const size_t px = kPixels + (row * 32 + x) * 4;
      const uint32_t blue = r.U8(px), red = r.U8(px + 2), alpha = r.U8(px + 3);
      // A mask row is 32 bits in 4 bytes, leftmost pixel in the highest bit: x = 10 is byte 1, bit
      // 5.
      const bool masked = (r.U8(kMask + row * 4 + x / 8) >> (7 - x % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " x " << x;
      if (alpha == 255) ++opaque;
      if (alpha == 0) ++clear;
      if (alpha == 255 && blue > red) ++blueish;
    }
  }
  // A drawn shape on a see-through background, in the page's blues.
  EXPECT_GT(opaque, 200);
  EXPECT_GT(clear, 50);
  EXPECT_GT(blueish, opaque / 2);
  // The corners are background.
  for (size_t corner : {size_t{0}, size_t{31}, size_t{31 * 32}, size_t{1023}}) {
    EXPECT_EQ(r.U8(kPixels + corner * 4 + 3), 0u) << corner;
  }
}

TEST(favicon, ServesTheIconBytes) {
  const favicon icon = NewFavicon();
  const Answer a = icon.ServeHTTP();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers, (Headers{{"Content-Type", "image/x-icon"}}));
  EXPECT_EQ(a.body, icon.Body());
  // Drawn the same way every time.
  EXPECT_EQ(NewFavicon().Body(), icon.Body());
}

}  // namespace
}  // namespace quorvane::server
