#include "collector/vg_exporter.h"

#include <string>
#include <utility>

#include "collector/family.h"
#include "lvm/convert.h"

namespace quorvane::collector {
namespace {

constexpr std::string_view kNamespace = "vg";

exposition::Desc VgDesc(std::string_view name, std::string help) {
  return exposition::NewDesc(kNamespace, "", name, std::move(help),
                             {"vg_uuid"});
}

}  // namespace

VgExporter::VgExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      lv_count(VgDesc("vg_lv_count", "Number of LVs")),
      max_lv(VgDesc("vg_max_lv",
                    "Maximum number of LVs allowed in VG or 0 if unlimited")),
      max_pv(VgDesc("vg_max_pv",
                    "Maximum number of PVs allowed in VG or 0 if unlimited")),
      pv_count(VgDesc("vg_pv_count", "Number of PVs in VG")),
      snap_count(VgDesc("vg_snap_count", "Number of snapshots")),
      vg_clustered(VgDesc("vg_clustered", "Set if VG is clustered")),
      vg_exported(VgDesc("vg_exported", "Set if VG is exported")),
      vg_extendable(VgDesc("vg_extendable", "Set if VG is extendable")),
      vg_extent_count(
          VgDesc("vg_extent_count", "Total number of Physical Extents")),
      vg_extent_size(
          VgDesc("vg_extent_size_bytes", "Size of Physical Extents")),
      vg_free(VgDesc("vg_free_bytes", "Total amount of free space in bytes")),
      vg_free_count(VgDesc("vg_free_count",
                           "Total number of unallocated Physical Extents")),
      vg_mda_copies(VgDesc("vg_mda_copies",
                           "Target number of in use metadata areas in the VG")),
      vg_mda_count(VgDesc("vg_mda_count", "Number of metadata areas")),
      vg_mda_free(
          VgDesc("vg_mda_free_bytes", "Free metadata area space for this VG")),
      vg_mda_size(VgDesc("vg_mda_size_bytes",
                         "Size of smallest metadata area for this VG")),
      vg_mda_used_count(VgDesc("vg_mda_used_count",
                               "Number of metadata areas in use on this VG")),
      vg_missing_pv_count(VgDesc("vg_missing_pv_count",
                                 "Number of PVs in VG which are missing")),
      vg_partial(VgDesc("vg_partial", "Set if VG is partial")),
      vg_seqno(VgDesc("vg_seqno", "Revision number of internal metadata")),
      vg_shared(VgDesc("vg_shared", "Set if VG is shared")),
      vg_size(VgDesc("vg_size_bytes", "Total size of VG in bytes")) {}

void VgExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  out.insert(out.end(), {&lv_count,
                         &max_lv,
                         &max_pv,
                         &pv_count,
                         &snap_count,
                         &vg_clustered,
                         &vg_exported,
                         &vg_extendable,
                         &vg_extent_count,
                         &vg_extent_size,
                         &vg_free,
                         &vg_free_count,
                         &vg_mda_copies,
                         &vg_mda_count,
                         &vg_mda_free,
                         &vg_mda_size,
                         &vg_mda_used_count,
                         &vg_missing_pv_count,
                         &vg_partial,
                         &vg_seqno,
                         &vg_shared,
                         &vg_size});
}

bool VgExporter::Collect(exposition::MetricSink& sink) const {
  return VgCollect(sink);
}

bool VgExporter::VgCollect(exposition::MetricSink& sink) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  for (const lvm::VgInfo& vg : lvm::GetVgInfo(std::move(*report))) {
    exportLvCount(sink, vg);
    exportMaxLv(sink, vg);
    exportMaxPv(sink, vg);
    exportPvCount(sink, vg);
    exportSnapCount(sink, vg);
    exportVgClustered(sink, vg);
    exportVgExported(sink, vg);
    exportVgExtendable(sink, vg);
    exportVgExtentCount(sink, vg);
    exportVgExtentSize(sink, vg);
    exportVgFree(sink, vg);
    exportVgFreeCount(sink, vg);
    exportVgMdaCopies(sink, vg);
    exportVgMdaCount(sink, vg);
    exportVgMdaFree(sink, vg);
    exportVgMdaSize(sink, vg);
    exportVgMdaUsedCount(sink, vg);
    exportVgMissingPvCount(sink, vg);
    exportVgPartial(sink, vg);
    exportVgSeqNo(sink, vg);
    exportVgShared(sink, vg);
    exportVgSize(sink, vg);
  }
  return true;
}

void VgExporter::exportLvCount(exposition::MetricSink& sink,
                               const lvm::VgInfo& vg) const {
  detail::Emit(sink, lv_count, lvm::parseString(vg.Lv_count), vg.Vg_uuid);
}

void VgExporter::exportMaxLv(exposition::MetricSink& sink,
                             const lvm::VgInfo& vg) const {
  detail::Emit(sink, max_lv, lvm::parseString(vg.Max_lv), vg.Vg_uuid);
}

void VgExporter::exportMaxPv(exposition::MetricSink& sink,
                             const lvm::VgInfo& vg) const {
  detail::Emit(sink, max_pv, lvm::parseString(vg.Max_pv), vg.Vg_uuid);
}

void VgExporter::exportPvCount(exposition::MetricSink& sink,
                               const lvm::VgInfo& vg) const {
  detail::Emit(sink, pv_count, lvm::parseString(vg.Pv_count), vg.Vg_uuid);
}

void VgExporter::exportSnapCount(exposition::MetricSink& sink,
                                 const lvm::VgInfo& vg) const {
  detail::Emit(sink, snap_count, lvm::parseString(vg.Snap_count), vg.Vg_uuid);
}

void VgExporter::exportVgClustered(exposition::MetricSink& sink,
                                   const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_clustered, detail::BinaryFlag(vg.Vg_clustered),
               vg.Vg_uuid);
}

void VgExporter::exportVgExported(exposition::MetricSink& sink,
                                  const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_exported, detail::BinaryFlag(vg.Vg_exported),
               vg.Vg_uuid);
}

void VgExporter::exportVgExtendable(exposition::MetricSink& sink,
                                    const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_extendable, detail::BinaryFlag(vg.Vg_extendable),
               vg.Vg_uuid);
}

void VgExporter::exportVgExtentCount(exposition::MetricSink& sink,
                                     const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_extent_count, lvm::parseString(vg.Vg_extent_count),
               vg.Vg_uuid);
}

void VgExporter::exportVgExtentSize(exposition::MetricSink& sink,
                                    const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_extent_size, lvm::parseSize(vg.Vg_extent_size),
               vg.Vg_uuid);
}

void VgExporter::exportVgFree(exposition::MetricSink& sink,
                              const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_free, lvm::parseSize(vg.Vg_free), vg.Vg_uuid);
}

void VgExporter::exportVgFreeCount(exposition::MetricSink& sink,
                                   const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_free_count, lvm::parseString(vg.Vg_free_count),
               vg.Vg_uuid);
}

// lvm prints "unmanaged" or the target number of metadata copies.
void VgExporter::exportVgMdaCopies(exposition::MetricSink& sink,
                                   const lvm::VgInfo& vg) const {
  const std::string& text = vg.Vg_mda_copies;
  double value =
      text.empty() || text == "unmanaged" ? 0 : lvm::parseString(text);
  detail::Emit(sink, vg_mda_copies, value, vg.Vg_uuid);
}

void VgExporter::exportVgMdaCount(exposition::MetricSink& sink,
                                  const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_mda_count, lvm::parseString(vg.Vg_mda_count),
               vg.Vg_uuid);
}

void VgExporter::exportVgMdaFree(exposition::MetricSink& sink,
                                 const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_mda_free, lvm::parseSize(vg.Vg_mda_free), vg.Vg_uuid);
}

void VgExporter::exportVgMdaSize(exposition::MetricSink& sink,
                                 const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_mda_size, lvm::parseSize(vg.Vg_mda_size), vg.Vg_uuid);
}

void VgExporter::exportVgMdaUsedCount(exposition::MetricSink& sink,
                                      const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_mda_used_count, lvm::parseString(vg.Vg_mda_used_count),
               vg.Vg_uuid);
}

void VgExporter::exportVgMissingPvCount(exposition::MetricSink& sink,
                                        const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_missing_pv_count,
               lvm::parseString(vg.Vg_missing_pv_count), vg.Vg_uuid);
}

void VgExporter::exportVgPartial(exposition::MetricSink& sink,
                                 const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_partial, detail::BinaryFlag(vg.Vg_partial), vg.Vg_uuid);
}

void VgExporter::exportVgSeqNo(exposition::MetricSink& sink,
                               const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_seqno, lvm::parseString(vg.Vg_seqno), vg.Vg_uuid);
}

void VgExporter::exportVgShared(exposition::MetricSink& sink,
                                const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_shared, detail::BinaryFlag(vg.Vg_shared), vg.Vg_uuid);
}

void VgExporter::exportVgSize(exposition::MetricSink& sink,
                              const lvm::VgInfo& vg) const {
  detail::Emit(sink, vg_size, lvm::parseSize(vg.Vg_size), vg.Vg_uuid);
}

VgExporter NewVgExporter(lvm::ReportSource source) {
  return VgExporter(std::move(source));
}

}  // namespace quorvane::collector
