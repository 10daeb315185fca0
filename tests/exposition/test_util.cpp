/*
 * Renders gatherings as text, reverses gzip and zstd, and compares output with golden files below
 * QUORVANE_SOURCE_DIR. The decompressors work through a 16 KiB buffer and throw on damaged or
 * truncated input instead of returning a partial result. CompareGolden reads through
 * ReadSourceFile and turns its exception into the returned message, except in update mode, where
 * an unreadable golden counts as empty.
 */
#include "test_util.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "exposition/encode.h"

namespace quorvane::exposition::testing {

std::string GatherText(const Registry& reg) {
  auto g = reg.Gather();
  if (!g) return "ERROR: " + g.error().Text();
  return EncodeToString(*g, Format::kText);
}

std::string Gunzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, 32 KiB, and adding 16 makes zlib accept only a gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK)
    throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Truncated input cannot loop forever: without progress inflate returns Z_BUF_ERROR, which
    // throws below.
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("inflate failed: " + std::to_string(rc));
    }
    // avail_out is the unused space, so 1000 bytes left over means 15384 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw std::runtime_error("bytes after the gzip stream");
  return out;
}

std::string Unzstd(std::string_view data) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  char buf[16384];
  // Starts non-zero so that empty input enters the loop and is reported as truncated.
  size_t rc = 1;
  // Zero means a frame is complete and flushed. Remaining input keeps the loop going, so
  // concatenated frames are decoded too, whereas Gunzip rejects anything after the first stream.
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    size_t before = in.pos;
    rc = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDStream(ds);
      throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
    }
    out.append(buf, o.pos);
    if (o.pos == 0 && in.pos == before && rc != 0) {
      ZSTD_freeDStream(ds);
      throw std::runtime_error("zstd stream is truncated");
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The first line where `want` and `got` differ.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream ws(want), gs(got);
  std::string wl, gl;
  for (int line = 1;; ++line) {
    bool wok = static_cast<bool>(std::getline(ws, wl));
    bool gok = static_cast<bool>(std::getline(gs, gl));
    if (!wok && !gok) return "files differ in line endings";
    if (wok != gok || wl != gl) {
      return "line " + std::to_string(line) + ":\n- " + (wok ? wl : "<end>") +
             "\n+ " + (gok ? gl : "<end>");
    }
  }
}

}  // namespace

std::string CompareGolden(const std::string& relative, const std::string& got) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/" + relative;
  const char* u = std::getenv("QUORVANE_UPDATE_GOLDEN");
  const bool update = u != nullptr && std::string_view(u) == "1";
  std::string want;
  try {
    want = ReadSourceFile(relative);
  } catch (const std::exception& e) {
    if (!update) return e.what();
  }
  if (want == got) return {};
  const std::string diff = FirstDifference(want, got);
  if (update) {
    // A new golden passes only once its diff was looked at and committed.
    std::ofstream(path, std::ios::binary) << got;
    return "golden rewritten, review the diff: " + relative + "\n" + diff;
  }
  return diff + "\n(QUORVANE_UPDATE_GOLDEN=1 rewrites " + relative + ")";
}

}  // namespace quorvane::exposition::testing
