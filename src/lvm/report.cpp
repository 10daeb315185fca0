#include "lvm/report.h"

#include <iterator>

namespace quorvane::lvm {
namespace {

template <class Record>
std::vector<Record> Flatten(const std::vector<LvmInfo>& report,
                            std::vector<Record> LvmInfo::*list) {
  std::size_t total = 0;
  for (const auto& element : report) total += (element.*list).size();
  std::vector<Record> out;
  out.reserve(total);
  for (const auto& element : report) {
    out.insert(out.end(), (element.*list).begin(), (element.*list).end());
  }
  return out;
}

template <class Record>
std::vector<Record> Flatten(std::vector<LvmInfo>&& report,
                            std::vector<Record> LvmInfo::*list) {
  std::size_t total = 0;
  for (const auto& element : report) total += (element.*list).size();
  std::vector<Record> out;
  out.reserve(total);
  for (auto& element : report) {
    auto& records = element.*list;
    out.insert(out.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
    // Given back element by element: the records of a large host run to tens
    // of MB, and holding them twice would double what a scrape needs.
    std::vector<Record>().swap(records);
  }
  return out;
}

}  // namespace

std::vector<PvInfo> GetPvInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::PV);
}
std::vector<PvInfo> GetPvInfo(std::vector<LvmInfo>&& report) {
  return Flatten(std::move(report), &LvmInfo::PV);
}
std::vector<VgInfo> GetVgInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::VG);
}
std::vector<VgInfo> GetVgInfo(std::vector<LvmInfo>&& report) {
  return Flatten(std::move(report), &LvmInfo::VG);
}
std::vector<LvInfo> GetLvInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::LV);
}
std::vector<LvInfo> GetLvInfo(std::vector<LvmInfo>&& report) {
  return Flatten(std::move(report), &LvmInfo::LV);
}
std::vector<PvSegInfo> GetPvSegInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::PVSEG);
}
std::vector<PvSegInfo> GetPvSegInfo(std::vector<LvmInfo>&& report) {
  return Flatten(std::move(report), &LvmInfo::PVSEG);
}

}  // namespace quorvane::lvm
