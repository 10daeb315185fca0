#include "lvm/repair.h"

namespace quorvane::lvm {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\n'; }
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Drops the text lines; the line break of a dropped line goes with it.
std::size_t DropTextLines(std::string_view report, PaddedBytes& out) {
  std::size_t dropped = 0;
  while (!report.empty()) {
    const auto end = report.find('\n');
    const std::size_t size =
        end == std::string_view::npos ? report.size() : end + 1;
    const std::string_view line = report.substr(0, size);
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first < line.size() && IsLetter(line[first])) {
      ++dropped;
    } else {
      out.Append(line);
    }
    report.remove_prefix(size);
  }
  return dropped;
}

// Removes, in place, each comma outside strings that only blanks separate
// from a closing bracket or brace.
std::size_t RemoveTrailingCommas(PaddedBytes& bytes) {
  // Reserve gives the end of the bytes, and makes sure there is a buffer.
  char* data = bytes.Reserve(0) - bytes.size();
  const std::size_t size = bytes.size();
  std::size_t removed = 0;
  std::size_t to = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\' && i + 1 < size) {
        data[to++] = c;
        data[to++] = data[++i];
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t next = i + 1;
      while (next < size && IsSpace(data[next])) ++next;
      if (next < size && (data[next] == ']' || data[next] == '}')) {
        ++removed;
        continue;
      }
    }
    data[to++] = c;
  }
  bytes.Truncate(to);
  return removed;
}

}  // namespace

Repair RepairReport(std::string_view report, PaddedBytes& out) {
  out.Clear();
  out.Reserve(report.size());
  Repair repair;
  repair.lines_dropped = DropTextLines(report, out);
  repair.commas_removed = RemoveTrailingCommas(out);
  return repair;
}

}  // namespace quorvane::lvm
