#include "collector/pv_exporter.h"

#include <string>
#include <utility>

#include "collector/family.h"
#include "lvm/convert.h"

namespace quorvane::collector {
namespace {

constexpr std::string_view kNamespace = "pv";

exposition::Desc PvDesc(std::string_view name, std::string help) {
  return exposition::NewDesc(kNamespace, "", name, std::move(help),
                             {"pv_uuid"});
}

}  // namespace

PvExporter::PvExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      dev_size(PvDesc("pv_dev_size_bytes", "Size of underlying device")),
      pe_start(PvDesc("pv_pe_start",
                      "Offset to the start of data on the underlying device")),
      pv_allocatable(PvDesc("pv_allocatable",
                            "Set if this device can be used for allocation")),
      pv_ba_size(PvDesc("pv_ba_size_bytes", "Size of PV Bootloader Area")),
      pv_ba_start(PvDesc("pv_ba_start",
                         "Offset to the start of PV Bootloader Area on the "
                         "underlying device")),
      pv_duplicate(
          PvDesc("pv_duplicate", "Set if PV is an unchosen duplicate")),
      pv_exported(PvDesc("pv_exported", "Set if this device is exported")),
      pv_ext_vsn(PvDesc("pv_ext_vsn", "PV header extension version")),
      pv_free(PvDesc("pv_free", "Total amount of unallocated space")),
      pv_in_use(PvDesc("pv_in_use", "Set if PV is used")),
      pv_major(PvDesc("pv_major", "Device major number")),
      pv_minor(PvDesc("pv_minor", "Device minor number")),
      pv_mda_count(PvDesc("pv_mda_count", "Number of metadata areas")),
      pv_mda_free(PvDesc("pv_mda_free", "Free metadata area space")),
      pv_mda_size(
          PvDesc("pv_mda_size_bytes", "Size of smallest metadata area")),
      pv_mda_used_count(
          PvDesc("pv_mda_used_count", "Number of metadata areas in use")),
      pv_missing(
          PvDesc("pv_missing", "Set if this device is missing in system")),
      pv_pe_alloc_count(PvDesc("pv_pe_alloc_count",
                               "Total number of allocated Physical Extents")),
      pv_pe_count(PvDesc("pv_pe_count", "Total number of Physical Extents")),
      pv_size(PvDesc("pv_size_bytes", "Size of PV")),
      pv_used(PvDesc("pv_used", "Total amount of allocated space")) {}

void PvExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  out.insert(out.end(), {&dev_size,          &pe_start,    &pv_allocatable,
                         &pv_ba_size,        &pv_ba_start, &pv_duplicate,
                         &pv_exported,       &pv_ext_vsn,  &pv_free,
                         &pv_in_use,         &pv_major,    &pv_minor,
                         &pv_mda_count,      &pv_mda_free, &pv_mda_size,
                         &pv_mda_used_count, &pv_missing,  &pv_pe_alloc_count,
                         &pv_pe_count,       &pv_size,     &pv_used});
}

bool PvExporter::Collect(exposition::MetricSink& sink) const {
  return PvCollect(sink);
}

bool PvExporter::PvCollect(exposition::MetricSink& sink) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  for (const lvm::PvInfo& pv : lvm::GetPvInfo(std::move(*report))) {
    exportDevSize(sink, pv);
    exportPeStart(sink, pv);
    exportPvAllocatable(sink, pv);
    exportPvBaSize(sink, pv);
    exportPvBaStart(sink, pv);
    exportPvDuplicate(sink, pv);
    exportPvExported(sink, pv);
    exportPvExtVsn(sink, pv);
    exportPvFree(sink, pv);
    exportPvInUse(sink, pv);
    exportPvMajor(sink, pv);
    exportPvMinor(sink, pv);
    exportPvMdaCount(sink, pv);
    exportPvMdaFree(sink, pv);
    exportPvMdaSize(sink, pv);
    exportPvMdaUsedCount(sink, pv);
    exportPvMissing(sink, pv);
    exportPvPeAllocCount(sink, pv);
    exportPvPeCount(sink, pv);
    exportPvUsed(sink, pv);
    exportPvSize(sink, pv);
  }
  return true;
}

void PvExporter::exportDevSize(exposition::MetricSink& sink,
                               const lvm::PvInfo& pv) const {
  detail::Emit(sink, dev_size, lvm::parseSize(pv.Dev_size), pv.Pv_uuid);
}

// lvm prints the data offset as a size ("1.00m"), not as a duration.
void PvExporter::exportPeStart(exposition::MetricSink& sink,
                               const lvm::PvInfo& pv) const {
  detail::Emit(sink, pe_start, lvm::parseSize(pv.Pe_start), pv.Pv_uuid);
}

void PvExporter::exportPvAllocatable(exposition::MetricSink& sink,
                                     const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_allocatable, detail::BinaryFlag(pv.Pv_allocatable),
               pv.Pv_uuid);
}

// lvm prints the bootloader area with units ("0 ", "1.00m").
void PvExporter::exportPvBaSize(exposition::MetricSink& sink,
                                const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_ba_size, lvm::parseSize(pv.Pv_ba_size), pv.Pv_uuid);
}

void PvExporter::exportPvBaStart(exposition::MetricSink& sink,
                                 const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_ba_start, lvm::parseSize(pv.Pv_ba_start), pv.Pv_uuid);
}

void PvExporter::exportPvDuplicate(exposition::MetricSink& sink,
                                   const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_duplicate, detail::BinaryFlag(pv.Pv_duplicate),
               pv.Pv_uuid);
}

void PvExporter::exportPvExported(exposition::MetricSink& sink,
                                  const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_exported, detail::BinaryFlag(pv.Pv_exported),
               pv.Pv_uuid);
}

void PvExporter::exportPvExtVsn(exposition::MetricSink& sink,
                                const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_ext_vsn, lvm::parseString(pv.Pv_ext_vsn), pv.Pv_uuid);
}

void PvExporter::exportPvFree(exposition::MetricSink& sink,
                              const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_free, lvm::parseSize(pv.Pv_free), pv.Pv_uuid);
}

void PvExporter::exportPvInUse(exposition::MetricSink& sink,
                               const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_in_use, detail::BinaryFlag(pv.Pv_in_use), pv.Pv_uuid);
}

void PvExporter::exportPvMajor(exposition::MetricSink& sink,
                               const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_major, lvm::parseString(pv.Pv_major), pv.Pv_uuid);
}

void PvExporter::exportPvMinor(exposition::MetricSink& sink,
                               const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_minor, lvm::parseString(pv.Pv_minor), pv.Pv_uuid);
}

void PvExporter::exportPvMdaCount(exposition::MetricSink& sink,
                                  const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_mda_count, lvm::parseString(pv.Pv_mda_count),
               pv.Pv_uuid);
}

void PvExporter::exportPvMdaFree(exposition::MetricSink& sink,
                                 const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_mda_free, lvm::parseSize(pv.Pv_mda_free), pv.Pv_uuid);
}

void PvExporter::exportPvMdaSize(exposition::MetricSink& sink,
                                 const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_mda_size, lvm::parseSize(pv.Pv_mda_size), pv.Pv_uuid);
}

void PvExporter::exportPvMdaUsedCount(exposition::MetricSink& sink,
                                      const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_mda_used_count, lvm::parseString(pv.Pv_mda_used_count),
               pv.Pv_uuid);
}

void PvExporter::exportPvMissing(exposition::MetricSink& sink,
                                 const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_missing, detail::BinaryFlag(pv.Pv_missing), pv.Pv_uuid);
}

void PvExporter::exportPvPeAllocCount(exposition::MetricSink& sink,
                                      const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_pe_alloc_count, lvm::parseString(pv.Pv_pe_alloc_count),
               pv.Pv_uuid);
}

void PvExporter::exportPvPeCount(exposition::MetricSink& sink,
                                 const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_pe_count, lvm::parseString(pv.Pv_pe_count), pv.Pv_uuid);
}

void PvExporter::exportPvUsed(exposition::MetricSink& sink,
                              const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_used, lvm::parseSize(pv.Pv_used), pv.Pv_uuid);
}

void PvExporter::exportPvSize(exposition::MetricSink& sink,
                              const lvm::PvInfo& pv) const {
  detail::Emit(sink, pv_size, lvm::parseSize(pv.Pv_size), pv.Pv_uuid);
}

PvExporter NewPvExporter(lvm::ReportSource source) {
  return PvExporter(std::move(source));
}

}  // namespace quorvane::collector
