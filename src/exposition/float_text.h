#pragma once
// Numbers written the way Go's strconv.FormatFloat(v, 'g', -1, 64) writes them:
// the shortest text that reads back as the same double, in %e form when the
// decimal exponent is below -4 or at least 6 ("1.048576e+06", "1e-05"), in %f
// form otherwise ("100", "0.5"). Scrapes from Go exporters look the same, so
// operators can diff them byte for byte. Pure functions, thread-safe.

#include <cstddef>
#include <string>

namespace quorvane::exposition {

// Room that every call below needs at `out`.
inline constexpr size_t kMaxFloatText = 32;

// Go's 'g' -1 form; "+Inf", "-Inf", "NaN" for the specials. Returns the end.
char* FormatGoFloat(double v, char* out);

// A sample value of the text exposition: as FormatGoFloat, but -0 is "0".
char* FormatSampleValue(double v, char* out);

std::string GoFloat(double v);

}  // namespace quorvane::exposition
