#pragma once
// Each record's fields by report key, for the decoders.

#include <string_view>
#include <unordered_map>

#include "lvm/report.h"

namespace quorvane::lvm {

template <class Record>
using FieldTable =
    std::unordered_map<std::string_view, std::string_view Record::*>;

// From the family's list (ReportFields), built once.
template <class Record>
const FieldTable<Record>& Fields() {
  static const FieldTable<Record> table = [] {
    FieldTable<Record> t;
    for (const auto& [key, member] : ReportFields<Record>())
      t.emplace(key, member);
    return t;
  }();
  return table;
}

}  // namespace quorvane::lvm
