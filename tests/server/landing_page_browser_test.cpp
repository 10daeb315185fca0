// The landing page and the icon as a browser shows them: headless Chromium
// reads the rendered page from a file, its DOM is checked, and screenshots are
// kept under <build>/test-artifacts/server for a person to look at.

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "server/favicon.h"
#include "server/landing_page.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;

// Makes one shell word out of any text. Inside single quotes only the quote itself is special, so
// each one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Walks PATH in order and returns the first match, trying both names in one directory before
// moving to the next.
std::optional<std::string> FindChromium() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Without a colon find gives npos, and substr then takes the whole rest as the last entry.
    const fs::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    for (const char* name : {"chromium", "chromium-browser"}) {
      // With an error code, an entry that is missing or unreadable counts as no match instead of
      // throwing.
      std::error_code ec;
      const fs::path candidate = dir / name;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return std::nullopt;
}

fs::path ArtifactDir() {
  const fs::path dir =
      fs::path(QUORVANE_BINARY_DIR) / "test-artifacts" / "server";
  fs::create_directories(dir);
  return dir;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// and the calling test goes on.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A missing file reads as an empty string, which DecodePng then rejects for its length. A
// screenshot that was never written therefore ends in the test's own assertion.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh browser profile and a shared artifact directory. The profile is removed
// afterwards, while the artifacts stay.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = FindChromium();
    // The skip leaves SetUp at once, and the test body does not run. TearDown still does, with
    // profile_ empty.
    if (!found)
      GTEST_SKIP() << "chromium is not installed; browser checks skipped";
    binary_ = *found;
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorvane-chromium-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    profile_ = tmpl;
    dir_ = ArtifactDir();
  }
  void TearDown() override {
    std::error_code ec;
    // The check covers a skipped or failed SetUp, where there is no directory to remove. The error
    // code keeps a failed cleanup from throwing.
    if (!profile_.empty()) fs::remove_all(profile_, ec);
  }

  // Runs Chromium headless on the file with the extra flags and returns what it
  // wrote to standard output; its standard error goes to an artifact.
  std::string Run(const fs::path& page, const std::string& flags,
                  const std::string& log_name) {
    const std::string command =
        "timeout 120 " + ShellQuote(binary_) +
        " --headless --no-sandbox --disable-gpu --disable-background-networking"
        " --disable-component-update --disable-sync --no-first-run"
        " --user-data-dir=" +
        ShellQuote(profile_.string()) + " " + flags + " " +
        ShellQuote("file://" + page.string()) + " 2>" +
        ShellQuote((dir_ / log_name).string());
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot start: " << command;
      return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    // Reads to the end before pclose, so the browser is not stuck on a full pipe or cut off while
    // writing.
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
      out.append(buf.data(), n);
    const int status = pclose(pipe);
    // Zero only for a normal exit with code 0. A failure is recorded, but the output read so far
    // is still returned.
    EXPECT_EQ(status, 0) << command;
    return out;
  }

  std::string binary_;
  fs::path profile_;
  fs::path dir_;
};

// An 8-bit RGB or RGBA, non-interlaced PNG as Chromium writes screenshots.
struct Image {
  uint32_t width = 0, height = 0;
  // Row by row from the top left, with alpha dropped.
  std::vector<std::array<uint8_t, 3>> rgb;
  // Has no range check: x must be below width and y below height.
  std::array<uint8_t, 3> At(uint32_t x, uint32_t y) const {
    return rgb[y * width + x];
  }
};

// Decodes just enough PNG for the checks: collects the chunks, inflates them and undoes the row
// filters. Any other format, damaged data or a cut file gives nullopt.
std::optional<Image> DecodePng(const std::string& png) {
  auto u32 = [&](size_t at) {
    // PNG numbers are big-endian. The inner cast keeps bytes from 0x80 up from turning negative
    // before the shift.
    return static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return std::nullopt;
  Image img;
  int channels = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes
  // surround the data.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = u32(at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return std::nullopt;
    const size_t data = at + 8;
    if (type == "IHDR") {
      img.width = u32(data);
      img.height = u32(data + 4);
      const int depth = png[data + 8], colour = png[data + 9],
                interlace = png[data + 12];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6))
        return std::nullopt;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The compressed data may be split over several IDAT chunks at any byte. They form one zlib
      // stream and must be joined before inflating.
      idat.append(png, data, len);
    }
    at += 12 + len;
  }
  if (channels == 0 || img.width == 0) return std::nullopt;
  const size_t stride = size_t{img.width} * channels;
  // Each row starts with one filter byte. A 1280 by 800 RGB image has a stride of 3840 and
  // inflates to 3841 * 800 = 3072800 bytes; any other length is rejected.
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len,
                 reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    return std::nullopt;
  }
  // The row above the first one counts as all zeros.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  img.rgb.resize(size_t{img.width} * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* line = raw.data() + y * (stride + 1);
    const uint8_t filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      // The neighbours are the same channel of the pixel to the left (a), above (b) and above left
      // (c). Left of the edge they are zero. Both a and c come from restored bytes, so the loop
      // must run left to right.
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          // The Paeth filter picks the neighbour closest to a + b - c, with ties going to a, then
          // b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c
          // is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                    pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return std::nullopt;
      }
      // The sum wraps at 256 as the filters require: 200 + 100 gives 44.
      cur[i] = static_cast<uint8_t>(line[1 + i] + pred);
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = cur.data() + x * channels;
      img.rgb[y * img.width + x] = {p[0], p[1], p[2]};
    }
    // The restored row becomes the row above for the next round, and the old buffer is
    // overwritten.
    prev.swap(cur);
  }
  return img;
}

// Near white is enough, so slightly blended pixels count too.
bool IsWhite(const std::array<uint8_t, 3>& p) {
  return p[0] > 235 && p[1] > 235 && p[2] > 235;
}

TEST_F(Chromium, ShowsTheLandingPage) {
  auto page = NewLandingPage(
      "", "quorvane", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}},
      "1.0.0");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  const fs::path html = dir_ / "landing.html";
  WriteFile(html, page->Page());

  // The DOM as the browser built it: the structure survived parsing.
  const std::string dom = Run(html, "--dump-dom", "landing-dom.log");
  EXPECT_NE(dom.find("<title>quorvane</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>quorvane</h1>"), std::string::npos);
  EXPECT_NE(dom.find("<li><a href=\"/metrics\">Metrics</a></li>"),
            std::string::npos);
  EXPECT_NE(dom.find("<li><a href=\"/healthz\">Health Check</a></li>"),
            std::string::npos);
  EXPECT_NE(dom.find("<p class=\"version\">Version: 1.0.0</p>"),
            std::string::npos);
  WriteFile(dir_ / "landing-dom.html", dom);

  const fs::path shot = dir_ / "landing.png";
  // Artifacts survive between runs. Without this an old screenshot could pass for a new one if the
  // browser wrote none.
  fs::remove(shot);
  Run(html,
      "--screenshot=" + ShellQuote(shot.string()) + " --window-size=1280,800",
      "landing-screenshot.log");
  auto image = DecodePng(ReadFile(shot));
  ASSERT_TRUE(image.has_value()) << "no readable screenshot at " << shot;
  // The exact size is asserted first because the corner positions below are read without a range
  // check.
  ASSERT_EQ(image->width, 1280u);
  ASSERT_EQ(image->height, 800u);
  // The corners show the blue gradient, not a bare white page.
  for (auto [x, y] :
       {std::pair{2u, 2u}, {1277u, 2u}, {2u, 797u}, {1277u, 797u}}) {
    const auto p = image->At(x, y);
    SCOPED_TRACE(testing::Message()
                 << "pixel " << x << "," << y << " rgb " << int(p[0]) << ","
                 << int(p[1]) << "," << int(p[2]));
    // The stylesheet's #6e7dff has blue 255 and red 110, and #00b5e2 has 226 and 0, so both pass.
    // White fails on its red of 255.
    EXPECT_GT(p[2], 180);
    EXPECT_LT(p[0], 160);
  }
  // White text (the heading and the links) stands on it.
  size_t white = 0;
  for (const auto& p : image->rgb) white += IsWhite(p);
  EXPECT_GT(white, 2000u);
}

TEST_F(Chromium, DecodesTheIcon) {
  const favicon icon = NewFavicon();
  // Must lie beside the page, which refers to it by a relative name.
  WriteFile(dir_ / "favicon.ico", icon.Body());
  const fs::path html = dir_ / "favicon.html";
  WriteFile(html,
            "<!DOCTYPE html><html><body style=\"margin:0;background:#ffffff\">"
            "<img src=\"favicon.ico\" width=\"256\" height=\"256\" "
            "style=\"image-rendering:pixelated;display:block\">"
            "</body></html>\n");
  const fs::path shot = dir_ / "favicon.png";
  fs::remove(shot);
  Run(html,
      "--screenshot=" + ShellQuote(shot.string()) + " --window-size=320,320",
      "favicon-screenshot.log");
  auto image = DecodePng(ReadFile(shot));
  ASSERT_TRUE(image.has_value()) << "no readable screenshot at " << shot;
  // Transparent corners show the white page; the middle shows the blue volumes.
  EXPECT_TRUE(IsWhite(image->At(2, 2)));
  size_t blue = 0;
  for (uint32_t y = 0; y < 256; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      const auto p = image->At(x, y);
      blue += p[2] > 180 && p[0] < 160;
    }
  }
  // A quarter of the square is 16384 pixels. A broken image would leave it mostly white.
  EXPECT_GT(blue, 256u * 256u / 4)
      << "the icon did not decode into its picture";
}

}  // namespace
}  // namespace quorvane::server
