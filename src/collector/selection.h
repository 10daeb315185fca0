#pragma once
// What a host collects and what one scrape may ask for. The configuration's
// collect section (families, exclude) is resolved once at set-up into a
// Collection against the series the families can emit; a scrape's collect[]
// query parameters then pick families among those the Collection allows, and
// the pick travels with the gathering as an exposition::Selection whose bit i
// is the family of kFamilyNames[i].
//
// ResolveCollection and SelectFamilies are pure functions. The process-wide
// Collection is set while the service sets up, before the first scrape, and
// only read afterwards (any thread).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/family.h"
#include "common/failure.h"
#include "exposition/metric.h"

namespace quorvane::collector {

inline constexpr std::size_t kFamilyCount = 4;
// The families in collection order, by the names collect[] and the
// configuration use; the index is the family's Selection bit.
inline constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "pv", "vg", "lv", "pvseg"};
inline constexpr std::uint32_t kAllFamilies = (1u << kFamilyCount) - 1;

// The exposed names of each family's series: its gauges in step order, then
// its info series if it has one (the bit order of SeriesMask).
using FamilySeries = std::array<std::vector<std::string>, kFamilyCount>;

struct Collection {
  // Families the configuration names: collect[] may ask for these only.
  std::uint32_t configured = kAllFamilies;
  // Configured families with at least one series left: the ones that run.
  std::uint32_t collected = kAllFamilies;
  // Per family, the series that are emitted.
  std::array<detail::SeriesMask, kFamilyCount> kept = {
      detail::kAllSeries, detail::kAllSeries, detail::kAllSeries,
      detail::kAllSeries};
};

struct ResolvedCollection {
  Collection collection;
  // One line each for an unknown family name and for a pattern that matches
  // no series, to be logged as warnings.
  std::vector<std::string> warnings;
};

// `families` by name (an unknown one is ignored with a warning); `exclude`
// as exposed metric names or shell-style globs (fnmatch(3) without flags)
// matched against `series`.
ResolvedCollection ResolveCollection(const FamilySeries& series,
                                     const std::vector<std::string>& families,
                                     const std::vector<std::string>& exclude);

// The families a scrape asks for through the collect[] parameters of its raw
// (still escaped) query: every parameter whose unescaped name is "collect[]"
// names one family; a name given twice counts once; other parameters are
// ignored; none at all asks for every family. A family that is unknown
// (the empty name included) or not configured fails with the one-line reason
// `unknown collector "lvs"` or `collector "pvseg" is turned off`, the name
// quoted as Go's %q does.
Result<exposition::Selection> SelectFamilies(std::string_view raw_query,
                                             const Collection& collection);

void ConfigureCollection(const Collection& collection);
Collection CurrentCollection();

}  // namespace quorvane::collector
