#include "server/favicon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quorvane::server {
namespace {

constexpr int kSide = 32;
constexpr size_t kPixelBytes = kSide * kSide * 4;  // BGRA
constexpr size_t kMaskRowBytes = 4;                // 32 bits, already aligned
constexpr size_t kMaskBytes = kSide * kMaskRowBytes;
constexpr size_t kBitmapHeader = 40;
constexpr size_t kImageBytes = kBitmapHeader + kPixelBytes + kMaskBytes;
constexpr size_t kImageOffset = 6 + 16;
static_assert(kImageOffset + kImageBytes == kFaviconSize);

struct Rgba {
  double r, g, b, a;  // straight alpha, 0..1
};

Rgba Mix(Rgba x, Rgba y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

Rgba Shade(Rgba c, double f) { return {c.r * f, c.g * f, c.b * f, c.a}; }

// Source over destination, straight alpha.
Rgba Over(Rgba src, Rgba dst) {
  const double a = src.a + dst.a * (1 - src.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto ch = [&](double s, double d) {
    return (s * src.a + d * dst.a * (1 - src.a)) / a;
  };
  return {ch(src.r, dst.r), ch(src.g, dst.g), ch(src.b, dst.b), a};
}

constexpr Rgba kFrom{0x6e / 255.0, 0x7d / 255.0, 0xff / 255.0, 1};
constexpr Rgba kTo{0x00 / 255.0, 0xb5 / 255.0, 0xe2 / 255.0, 1};
constexpr Rgba kWhite{1, 1, 1, 1};

// One volume: a flat cylinder seen slightly from above. Returns the colour at
// (x, y) and whether the point lies on it.
struct Disk {
  double top;  // centre line of the top face
  Rgba colour;
};
constexpr double kCx = 16.0, kRx = 13.0, kRy = 3.6, kHeight = 5.0;

bool InEllipse(double x, double y, double cy) {
  const double dx = (x - kCx) / kRx, dy = (y - cy) / kRy;
  return dx * dx + dy * dy <= 1.0;
}

bool Paint(const Disk& d, double x, double y, Rgba& out) {
  const bool face = InEllipse(x, y, d.top);
  const bool side =
      (std::abs(x - kCx) <= kRx && y >= d.top && y <= d.top + kHeight) ||
      InEllipse(x, y, d.top + kHeight);
  if (face) {
    // The top face is lighter, with a thin darker rim.
    const double dx = (x - kCx) / kRx, dy = (y - d.top) / kRy;
    const double rim = std::sqrt(dx * dx + dy * dy);
    out = Mix(d.colour, kWhite, rim > 0.82 ? 0.15 : 0.4);
    return true;
  }
  if (side) {
    // Round the side: lightest a little left of the middle, darker at the
    // edges.
    const double u = (x - kCx) / kRx;
    const double light = 0.78 + 0.22 * std::cos((u + 0.25) * 1.3);
    out = Shade(d.colour, light);
    // A status light on the right of each volume.
    const double lx = x - (kCx + 8.0), ly = y - (d.top + kHeight * 0.62);
    if (lx * lx + ly * ly <= 1.3) out = kWhite;
    return true;
  }
  return false;
}

std::array<Rgba, kSide * kSide> Draw() {
  const std::array<Disk, 3> disks = {{
      {6.0, kFrom},
      {14.5, Mix(kFrom, kTo, 0.5)},
      {23.0, kTo},
  }};
  std::array<Rgba, kSide * kSide> image{};
  constexpr int kSamples = 4;  // per axis, for smooth edges
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          Rgba c{0, 0, 0, 0};
          // Lowest volume first, so each one above covers the one below.
          for (auto it = disks.rbegin(); it != disks.rend(); ++it) {
            Rgba paint;
            if (Paint(*it, x, y, paint)) c = Over(paint, c);
          }
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      constexpr double n = kSamples * kSamples;
      Rgba& p = image[py * kSide + px];
      p = a > 0 ? Rgba{r / a, g / a, b / a, a / n} : Rgba{0, 0, 0, 0};
    }
  }
  return image;
}

uint8_t Byte(double v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string Pack(const std::array<Rgba, kSide * kSide>& image) {
  std::string ico;
  ico.reserve(kFaviconSize);
  // ICONDIR
  Put16(ico, 0);  // reserved
  Put16(ico, 1);  // icon
  Put16(ico, 1);  // one image
  // ICONDIRENTRY
  ico.push_back(static_cast<char>(kSide));  // width
  ico.push_back(static_cast<char>(kSide));  // height
  ico.push_back(0);                         // no palette
  ico.push_back(0);                         // reserved
  Put16(ico, 1);                            // planes
  Put16(ico, 32);                           // bits per pixel
  Put32(ico, kImageBytes);
  Put32(ico, kImageOffset);
  // BITMAPINFOHEADER; the height counts the colour image and its mask.
  Put32(ico, kBitmapHeader);
  Put32(ico, kSide);
  Put32(ico, kSide * 2);
  Put16(ico, 1);   // planes
  Put16(ico, 32);  // bits per pixel
  Put32(ico, 0);   // no compression
  Put32(ico, kPixelBytes + kMaskBytes);
  Put32(ico, 0);  // horizontal resolution
  Put32(ico, 0);  // vertical resolution
  Put32(ico, 0);  // colours used
  Put32(ico, 0);  // important colours
  // Pixels, bottom row first.
  for (int y = kSide - 1; y >= 0; --y) {
    for (int x = 0; x < kSide; ++x) {
      const Rgba& p = image[y * kSide + x];
      const uint8_t alpha = Byte(p.a);
      ico.push_back(static_cast<char>(alpha ? Byte(p.b) : 0));
      ico.push_back(static_cast<char>(alpha ? Byte(p.g) : 0));
      ico.push_back(static_cast<char>(alpha ? Byte(p.r) : 0));
      ico.push_back(static_cast<char>(alpha));
    }
  }
  // The mask, for readers that ignore alpha: a set bit is transparent.
  for (int y = kSide - 1; y >= 0; --y) {
    std::array<uint8_t, kMaskRowBytes> row{};
    for (int x = 0; x < kSide; ++x) {
      if (Byte(image[y * kSide + x].a) == 0) {
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    for (uint8_t b : row) ico.push_back(static_cast<char>(b));
  }
  return ico;
}

}  // namespace

Answer favicon::ServeHTTP() const {
  Answer a;
  a.headers = {{"Content-Type", "image/x-icon"}};
  a.body = body_;
  return a;
}

favicon NewFavicon() { return favicon(Pack(Draw())); }

}  // namespace quorvane::server
