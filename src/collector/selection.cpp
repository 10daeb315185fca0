/*
 * Turns configured family names and exclude patterns into bit masks, and a scrape's query into a
 * mask checked against them. The position of a name in kFamilyNames is the bit used throughout, so
 * FamilyIndex ties the steps together. ResolveCollection collects warnings and carries on, while
 * SelectFamilies stops at the first bad name. The resolved Collection is kept in one mutex-guarded
 * store that is written and read by whole copies.
 */
#include "collector/selection.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <mutex>
#include <optional>

#include "common/text.h"

namespace quorvane::collector {
namespace {

std::optional<std::size_t> FamilyIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (kFamilyNames[i] == name) return i;
  }
  return std::nullopt;
}

// Returns -1 for a non-digit, which the caller tests before combining two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component as application/x-www-form-urlencoded reads it: "+" is a
// space, %XX a byte. Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> UnescapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it before
      // text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

struct Store {
  std::mutex mu;
  Collection collection;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

ResolvedCollection ResolveCollection(const FamilySeries& series,
                                     const std::vector<std::string>& families,
                                     const std::vector<std::string>& exclude) {
  ResolvedCollection out;
  Collection& c = out.collection;
  // The default mask has every family set, so it is cleared before the named ones are added: "pv"
  // and "lv" give 1 | 4 = 5. An empty list leaves no family configured.
  c.configured = 0;
  for (const std::string& name : families) {
    if (auto i = FamilyIndex(name)) {
      c.configured |= 1u << *i;
    } else {
      out.warnings.push_back(
          fmt::format("collect.families: unknown family {}, ignored (known: "
                      "pv, vg, lv, pvseg)",
                      Quote(name)));
    }
  }
  // Patterns are tried on every family, configured or not, and on series an earlier pattern
  // already removed. Either counts as a match, so neither draws a warning.
  for (const std::string& pattern : exclude) {
    bool matched = false;
    for (std::size_t f = 0; f < kFamilyCount; ++f) {
      for (std::size_t s = 0; s < series[f].size(); ++s) {
        if (::fnmatch(pattern.c_str(), series[f][s].c_str(), 0) == 0) {
          c.kept[f].reset(s);
          matched = true;
        }
      }
    }
    if (!matched) {
      out.warnings.push_back(
          fmt::format("collect.exclude: pattern {} matches no metric, ignored",
                      Quote(pattern)));
    }
  }
  // Needs the final kept bits, hence after the patterns. A family whose series are all excluded
  // stays in configured but not in collected, so asking for it by name is still accepted.
  c.collected = 0;
  for (std::size_t f = 0; f < kFamilyCount; ++f) {
    bool any = false;
    for (std::size_t s = 0; s < series[f].size(); ++s) any |= c.kept[f][s];
    if (any && (c.configured & (1u << f))) c.collected |= 1u << f;
  }
  return out;
}

Result<exposition::Selection> SelectFamilies(std::string_view raw_query,
                                             const Collection& collection) {
  std::uint32_t asked = 0;
  bool any = false;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Without a further "&" the whole rest is consumed, which ends the loop. An empty pair, as in
    // "a&&b", has an empty key and is skipped below.
    raw_query.remove_prefix(amp == std::string_view::npos ? raw_query.size()
                                                          : amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A key that does not unescape compares unequal too, so it is ignored like any other
    // parameter.
    if (UnescapeQuery(raw_key) != "collect[]") continue;
    any = true;
    // A name that does not unescape is still refused by what was sent.
    const std::string name =
        UnescapeQuery(raw_value).value_or(std::string(raw_value));
    const auto index = FamilyIndex(name);
    if (!index)
      return Failure(fmt::format("unknown collector {}", Quote(name)));
    if (!(collection.configured & (1u << *index))) {
      return Failure(fmt::format("collector {} is turned off", Quote(name)));
    }
    // Setting a bit twice changes nothing, so repeats are harmless: pv, pvseg, pv gives 1 | 8 = 9.
    asked |= 1u << *index;
  }
  exposition::Selection selection;
  // With no collect[] parameter the Selection keeps its default; assigning asked here would select
  // no family instead of all.
  if (any) selection.families = asked;
  return selection;
}

void ConfigureCollection(const Collection& collection) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  store.collection = collection;
}

Collection CurrentCollection() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  return store.collection;
}

}  // namespace quorvane::collector
