#pragma once
// The console form of the service log: key=value lines for files and pipes, a
// coloured layout for terminals. Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "log/formatter.h"

namespace quorvane::log {

// True unless every byte is an ASCII letter, a digit or one of - . / @ ^ _ +.
// The empty text needs no quotes.
bool NeedsQuoting(std::string_view text);

// The default text form of a value: texts as they are, "true"/"false", decimal
// integers, doubles in their shortest form (1e+06 from a million on), an
// error's text, times as FormatTimeValue.
std::string ValueText(const FieldValue& value);

// One entry as a line, line break included. Fields are sorted by name; the
// names time, level and msg get "fields." in front so they cannot pass for the
// entry's own keys. The time is never shown.
std::string FormatConsole(const Entry& entry, bool coloured);

}  // namespace quorvane::log
