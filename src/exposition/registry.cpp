#include "exposition/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/huge_pages.h"
#include "common/text.h"
#include "common/utf8.h"
#include "exposition/float_text.h"
#include "exposition/validate.h"

namespace quorvane::exposition {

namespace {

// Every index of a Gathered is 32 bits wide; this keeps it so.
constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max() - 1;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The value as the protobuf text form writes a double.
std::string ProtoTextFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return GoFloat(v);
}

// One sample in the short protobuf text form, labels in name order:
//   label:{name:"pv_uuid" value:"a"} gauge:{value:1}
// `values` are in the descriptor's order.
std::string MetricText(const Desc& desc, std::span<const uint32_t> name_order,
                       MetricType type, double value,
                       std::span<const std::string_view> values) {
  std::string out;
  for (uint32_t pos : name_order) {
    out += "label:{name:";
    out += Quote(desc.variable_labels[pos]);
    out += " value:";
    out += Quote(values[pos]);
    out += "} ";
  }
  out += TypeName(type);
  out += ":{value:";
  out += ProtoTextFloat(value);
  out += '}';
  return out;
}

// The first eight bytes of `text`, the first one highest, zeros past its
// end: a smaller prefix means a smaller text (bytes compare unsigned, and a
// text that ends sooner is the smaller when the rest agrees).
uint64_t TextPrefix(std::string_view text) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    const unsigned char b =
        i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    prefix = prefix << 8 | b;
  }
  return prefix;
}

std::string DescText(const Desc& desc) {
  std::string labels;
  for (const auto& name : desc.variable_labels) {
    if (!labels.empty()) labels += ',';
    labels += name;
  }
  return fmt::format(
      "Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
      Quote(desc.fq_name), Quote(desc.help), labels);
}

// Label positions ordered by label name.
std::vector<uint32_t> NameOrder(const Desc& desc) {
  std::vector<uint32_t> order(desc.variable_labels.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return desc.variable_labels[a] < desc.variable_labels[b];
  });
  return order;
}

// What a descriptor must satisfy to be exposed; empty when it does.
std::string DescProblem(const Desc& desc) {
  if (!IsValidMetricName(desc.fq_name)) {
    return fmt::format("{} is not a valid metric name", Quote(desc.fq_name));
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& name : desc.variable_labels) {
    if (!IsValidLabelName(name)) {
      return fmt::format("{} is not a valid label name for metric {}",
                         Quote(name), Quote(desc.fq_name));
    }
    if (!seen.insert(name).second) {
      return fmt::format(
          "duplicate label names in constant and variable labels for metric {}",
          Quote(desc.fq_name));
    }
  }
  return {};
}

struct RegisteredDesc {
  std::string help;
  std::vector<std::string> labels;
};

std::string JoinErrors(std::vector<std::string> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

}  // namespace

struct Registry::State {
  struct Entry {
    std::shared_ptr<const Collector> collector;
    bool checked;
  };
  std::vector<Entry> collectors;
  // Descriptors of the checked collectors, by fully qualified name.
  std::unordered_map<std::string, RegisteredDesc> descs;
};

namespace detail {

// Builds a Gathered while the collectors emit into it, then checks, groups and
// sorts. Errors are told in the order of collection: each carries the index of
// the sample it concerns, or that the next sample would get; a stable sort then
// keeps errors found while collecting ahead of those found when checking.
class GatherSink final : public MetricSink {
 public:
  GatherSink(Gathered& g, const Registry::State& state) : g_(g), state_(state) {
    string_valid_.reserve(g.strings_.capacity());
  }

  void BeginCollector(bool checked) { checked_ = checked; }

  void Gauge(const Desc& desc, double value,
             std::span<const std::string_view> label_values) override {
    Add(desc, MetricType::kGauge, value, label_values);
  }
  void Sample(const Desc& desc, MetricType type, double value,
              std::span<const std::string_view> label_values) override {
    Add(desc, type, value, label_values);
  }
  void ReportError(Failure failure) override {
    errors_.push_back({g_.samples_.size(), failure.Text()});
  }

  // Groups, sorts and checks; returns the error texts in collection order.
  std::vector<std::string> Finish();

 private:
  struct KindState {
    bool checked;
    bool bad;
    uint32_t family;
  };
  struct PendingError {
    uint64_t seq;
    std::string text;
  };

  void Add(const Desc& desc, MetricType type, double value,
           std::span<const std::string_view> values);
  uint32_t FindKind(const Desc& desc, MetricType type, double value,
                    std::span<const std::string_view> values);
  std::string KindProblem(const Desc& desc,
                          const std::vector<uint32_t>& name_order,
                          MetricType type, double value,
                          std::span<const std::string_view> values) const;
  uint32_t NewString(std::string_view text);
  void SampleError(uint64_t sample, std::string text) {
    errors_.push_back({sample, std::move(text)});
  }
  std::string SampleText(uint32_t index) const;
  void ReportDuplicate(std::string_view name, uint32_t later) {
    SampleError(later,
                fmt::format("collected metric {} {{ {} }} was collected before "
                            "with the same name and label values",
                            Quote(name), SampleText(later)));
  }
  void BuildFamilies();
  void Lay();
  void SortFamily(Gathered::Family& f, const std::vector<uint32_t>& rank,
                  bool single_kind);

  Gathered& g_;
  const Registry::State& state_;
  bool checked_ = false;
  bool overflow_reported_ = false;
  std::vector<KindState> kind_state_;
  std::vector<uint8_t> string_valid_;
  uint32_t last_kind_ = kNone;
  std::vector<uint32_t> next_kind_hint_;
  std::unordered_map<const Desc*, uint32_t> kind_of_desc_;
  // Sample indices family by family, each family sorted once Finish is done.
  std::vector<uint32_t> order_;
  // Scratch and memo of the single-kind family sort; memo_ranks_ holds
  // memo_width_ ranks per sample.
  std::vector<uint32_t> ranks_, memo_ranks_, memo_perm_, scratch_;
  size_t memo_width_ = 0;
  std::vector<PendingError> errors_;
};

uint32_t GatherSink::NewString(std::string_view text) {
  if (g_.arena_.size() + text.size() > kMaxIndex ||
      g_.strings_.size() >= kMaxIndex) {
    return kNone;
  }
  bool plain = true;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '\n') {
      plain = false;
      break;
    }
  }
  auto id = static_cast<uint32_t>(g_.strings_.size());
  g_.strings_.push_back({static_cast<uint32_t>(g_.arena_.size()),
                         static_cast<uint32_t>(text.size()), plain});
  string_valid_.push_back(IsValidUtf8(text) ? 1 : 0);
  g_.arena_.append(text);
  return id;
}

std::string GatherSink::KindProblem(
    const Desc& desc, const std::vector<uint32_t>& name_order, MetricType type,
    double value, std::span<const std::string_view> values) const {
  if (std::string p = DescProblem(desc); !p.empty()) return p;
  if (!checked_) return {};
  auto metric = [&] {
    return MetricText(desc, name_order, type, value, values);
  };
  auto it = state_.descs.find(desc.fq_name);
  if (it == state_.descs.end()) {
    return fmt::format(
        "collected metric {} {{ {} }} with unregistered descriptor {}",
        Quote(desc.fq_name), metric(), DescText(desc));
  }
  if (it->second.help != desc.help) {
    return fmt::format(
        "collected metric {} {{ {} }} has help {} but should have {}",
        Quote(desc.fq_name), metric(), Quote(desc.help),
        Quote(it->second.help));
  }
  if (it->second.labels != desc.variable_labels) {
    return fmt::format(
        "collected metric {} {{ {} }} has label names inconsistent with its "
        "registered descriptor",
        Quote(desc.fq_name), metric());
  }
  return {};
}

uint32_t GatherSink::FindKind(const Desc& desc, MetricType type, double value,
                              std::span<const std::string_view> values) {
  auto matches = [&](uint32_t k) {
    const auto& kd = g_.kinds_[k];
    return kd.desc == &desc && kd.type == type &&
           kind_state_[k].checked == checked_;
  };
  // Collectors emit the same descriptors in the same order for every object, so
  // the kind that followed the previous one last time is nearly always right.
  if (last_kind_ != kNone) {
    uint32_t hint = next_kind_hint_[last_kind_];
    if (hint != kNone && matches(hint)) return last_kind_ = hint;
  }
  uint32_t found = kNone;
  {
    auto it = kind_of_desc_.find(&desc);
    if (it != kind_of_desc_.end() && matches(it->second)) found = it->second;
  }
  if (found == kNone) {
    // The same descriptor with another type or from a collector of the other
    // kind: rare enough for a scan.
    for (uint32_t k = 0; k < g_.kinds_.size(); ++k) {
      if (matches(k)) {
        found = k;
        break;
      }
    }
  }
  if (found == kNone) {
    found = static_cast<uint32_t>(g_.kinds_.size());
    auto name_order = NameOrder(desc);
    std::string problem = KindProblem(desc, name_order, type, value, values);
    g_.kinds_.push_back({&desc, type, std::move(name_order)});
    kind_state_.push_back({checked_, !problem.empty(), kNone});
    next_kind_hint_.push_back(kNone);
    if (!problem.empty()) SampleError(g_.samples_.size(), std::move(problem));
  }
  if (last_kind_ != kNone) next_kind_hint_[last_kind_] = found;
  last_kind_ = found;
  kind_of_desc_[&desc] = found;
  return found;
}

void GatherSink::Add(const Desc& desc, MetricType type, double value,
                     std::span<const std::string_view> values) {
  const size_t n = desc.variable_labels.size();
  if (values.size() != n) {
    SampleError(
        g_.samples_.size(),
        fmt::format("collected metric {}: inconsistent label cardinality: "
                    "expected {} label values but got {}",
                    Quote(desc.fq_name), n, values.size()));
    return;
  }
  if (g_.samples_.size() >= kMaxIndex || g_.labels_.size() + n > kMaxIndex) {
    if (!overflow_reported_) {
      overflow_reported_ = true;
      SampleError(g_.samples_.size(), "too many samples in one gathering");
    }
    return;
  }
  uint32_t kind = FindKind(desc, type, value, values);
  if (kind_state_[kind].bad) return;

  // Consecutive samples of one object carry the same label values: share them.
  const auto first = static_cast<uint32_t>(g_.labels_.size());
  uint32_t prev_first = 0;
  size_t prev_n = 0;
  if (!g_.samples_.empty()) {
    const auto& prev = g_.samples_.back();
    prev_first = prev.first_label;
    prev_n = g_.kinds_[prev.kind].desc->variable_labels.size();
  }
  bool valid = true;
  for (size_t p = 0; p < n; ++p) {
    std::string_view v = values[p];
    uint32_t id = kNone;
    if (p < prev_n) {
      uint32_t cand = g_.labels_[prev_first + p];
      const auto& ls = g_.strings_[cand];
      if (ls.size == v.size() &&
          std::memcmp(g_.arena_.data() + ls.offset, v.data(), v.size()) == 0) {
        id = cand;
      }
    }
    if (id == kNone) id = NewString(v);
    if (id == kNone) {
      g_.labels_.resize(first);
      if (!overflow_reported_) {
        overflow_reported_ = true;
        SampleError(g_.samples_.size(),
                    "label values of one gathering exceed 4 GiB");
      }
      return;
    }
    g_.labels_.push_back(id);
    valid = valid && string_valid_[id];
  }
  if (!valid) {
    const auto& kd = g_.kinds_[kind];
    for (uint32_t pos : kd.name_order) {
      if (IsValidUtf8(values[pos])) continue;
      SampleError(
          g_.samples_.size(),
          fmt::format("collected metric {} {{ {} }} has a label named {} "
                      "whose value is not utf8: {}",
                      Quote(desc.fq_name),
                      MetricText(desc, kd.name_order, type, value, values),
                      Quote(desc.variable_labels[pos]), Quote(values[pos])));
      break;
    }
  }
  g_.samples_.push_back({value, first, kind});
}

std::string GatherSink::SampleText(uint32_t index) const {
  const auto& s = g_.samples_[index];
  const auto& kd = g_.kinds_[s.kind];
  std::vector<std::string_view> values;
  for (size_t p = 0; p < kd.desc->variable_labels.size(); ++p) {
    values.push_back(g_.text(g_.strings_[g_.labels_[s.first_label + p]]));
  }
  return MetricText(*kd.desc, kd.name_order, kd.type, s.value, values);
}

void GatherSink::BuildFamilies() {
  // The first kind of a name fixes the family's help and type.
  std::unordered_map<std::string_view, uint32_t> by_name;
  std::vector<uint32_t> first_sample(g_.kinds_.size(), kNone);
  for (uint32_t i = 0; i < g_.samples_.size(); ++i) {
    auto& fs = first_sample[g_.samples_[i].kind];
    if (fs == kNone) fs = i;
  }
  for (uint32_t k = 0; k < g_.kinds_.size(); ++k) {
    auto& ks = kind_state_[k];
    if (ks.bad || first_sample[k] == kNone) continue;
    const auto& kd = g_.kinds_[k];
    auto [it, inserted] = by_name.try_emplace(
        kd.desc->fq_name, static_cast<uint32_t>(g_.families_.size()));
    if (inserted) {
      g_.families_.push_back({kd.desc->fq_name, kd.desc->help, kd.type, 0, 0});
      ks.family = it->second;
      continue;
    }
    const auto& fam = g_.families_[it->second];
    if (kd.desc->help != fam.help) {
      SampleError(
          first_sample[k],
          fmt::format(
              "collected metric {} {{ {} }} has help {} but should have {}",
              Quote(fam.name), SampleText(first_sample[k]),
              Quote(kd.desc->help), Quote(fam.help)));
      ks.bad = true;
    } else if (kd.type != fam.type) {
      SampleError(
          first_sample[k],
          fmt::format("collected metric {} {{ {} }} is a {} but should be a {}",
                      Quote(fam.name), SampleText(first_sample[k]),
                      TypeName(kd.type), TypeName(fam.type)));
      ks.bad = true;
    } else {
      ks.family = it->second;
    }
  }

  // Bucket the samples by family, keeping collection order within each.
  std::vector<uint32_t> count(g_.families_.size() + 1, 0);
  for (const auto& s : g_.samples_) {
    const auto& ks = kind_state_[s.kind];
    if (!ks.bad) ++count[ks.family + 1];
  }
  for (size_t f = 1; f < count.size(); ++f) count[f] += count[f - 1];
  for (size_t f = 0; f < g_.families_.size(); ++f) {
    g_.families_[f].first = count[f];
    g_.families_[f].last = count[f + 1];
  }
  order_.resize(count.back());
  for (uint32_t i = 0; i < g_.samples_.size(); ++i) {
    const auto& ks = kind_state_[g_.samples_[i].kind];
    if (!ks.bad) order_[count[ks.family]++] = i;
  }
}

void GatherSink::SortFamily(Gathered::Family& f,
                            const std::vector<uint32_t>& rank,
                            bool single_kind) {
  auto begin = order_.begin() + f.first;
  auto end = order_.begin() + f.last;
  if (begin == end) return;
  const auto& samples = g_.samples_;
  const auto& labels = g_.labels_;
  const auto& kinds = g_.kinds_;
  const auto& first_kind = kinds[samples[*begin].kind];

  if (single_kind && !first_kind.name_order.empty()) {
    // The common shape, one kind: sort by the label values' ranks in name
    // order, then position. Families of one collection usually list the same
    // objects in the same order, so an unchanged rank sequence reuses the
    // previous family's permutation: a host's LV families sort once, not once
    // per attribute.
    const std::vector<uint32_t>& name_order = first_kind.name_order;
    const size_t width = name_order.size();
    const size_t n = static_cast<size_t>(end - begin);
    ranks_.resize(n * width);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t first = samples[begin[i]].first_label;
      for (size_t k = 0; k < width; ++k)
        ranks_[i * width + k] = rank[labels[first + name_order[k]]];
    }
    const auto row = [&](size_t i) {
      return memo_ranks_.begin() + static_cast<ptrdiff_t>(i * width);
    };
    if (width != memo_width_ || ranks_ != memo_ranks_) {
      memo_width_ = width;
      memo_ranks_.swap(ranks_);
      memo_perm_.resize(n);
      if (width == 1) {
        // Packed (rank, position) keys sort fastest.
        std::vector<uint64_t> keys(n);
        for (size_t i = 0; i < n; ++i)
          keys[i] = uint64_t{memo_ranks_[i]} << 32 | i;
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < n; ++i)
          memo_perm_[i] = static_cast<uint32_t>(keys[i]);
      } else {
        for (size_t i = 0; i < n; ++i) memo_perm_[i] = static_cast<uint32_t>(i);
        std::sort(
            memo_perm_.begin(), memo_perm_.end(), [&](uint32_t a, uint32_t b) {
              const auto ra = row(a);
              const auto rb = row(b);
              const auto [da, db] =
                  std::mismatch(ra, ra + static_cast<ptrdiff_t>(width), rb);
              if (da != ra + static_cast<ptrdiff_t>(width)) return *da < *db;
              return a < b;
            });
      }
    }
    scratch_.assign(begin, end);
    for (size_t i = 0; i < n; ++i)
      begin[static_cast<ptrdiff_t>(i)] = scratch_[memo_perm_[i]];
    // Equal label sets are now neighbours; the later-collected one is the
    // culprit.
    for (size_t i = 1; i < n; ++i) {
      const auto ra = row(memo_perm_[i - 1]);
      if (std::equal(ra, ra + static_cast<ptrdiff_t>(width),
                     row(memo_perm_[i]))) {
        ReportDuplicate(f.name, begin[static_cast<ptrdiff_t>(i)]);
      }
    }
    return;
  }

  // Label count, then values in label-name order, then label names (samples of
  // one name from different descriptors), then collection order.
  std::sort(begin, end, [&](uint32_t a, uint32_t b) {
    const auto& sa = samples[a];
    const auto& sb = samples[b];
    const auto& ka = kinds[sa.kind];
    const auto& kb = kinds[sb.kind];
    size_t n = ka.name_order.size();
    if (n != kb.name_order.size()) return n < kb.name_order.size();
    for (size_t k = 0; k < n; ++k) {
      uint32_t ra = rank[labels[sa.first_label + ka.name_order[k]]];
      uint32_t rb = rank[labels[sb.first_label + kb.name_order[k]]];
      if (ra != rb) return ra < rb;
    }
    if (sa.kind != sb.kind) {
      for (size_t k = 0; k < n; ++k) {
        int c = ka.desc->variable_labels[ka.name_order[k]].compare(
            kb.desc->variable_labels[kb.name_order[k]]);
        if (c != 0) return c < 0;
      }
    }
    return a < b;
  });

  // Equal label sets are now neighbours; the later-collected one is the
  // culprit.
  for (auto it = begin + 1; it < end; ++it) {
    const auto& sa = samples[it[-1]];
    const auto& sb = samples[*it];
    const auto& ka = kinds[sa.kind];
    const auto& kb = kinds[sb.kind];
    size_t n = ka.name_order.size();
    if (n != kb.name_order.size()) continue;
    bool same = true;
    for (size_t k = 0; same && k < n; ++k) {
      same = rank[labels[sa.first_label + ka.name_order[k]]] ==
             rank[labels[sb.first_label + kb.name_order[k]]];
    }
    for (size_t k = 0; same && sa.kind != sb.kind && k < n; ++k) {
      same = ka.desc->variable_labels[ka.name_order[k]] ==
             kb.desc->variable_labels[kb.name_order[k]];
    }
    if (same) ReportDuplicate(f.name, *it);
  }
}

void GatherSink::Lay() {
  // Families in name order, each family's samples in its sorted order, labels
  // in name order: the encoders then walk memory front to back instead of
  // missing the cache on every sample.
  std::vector<Gathered::Sample> samples;
  samples.reserve(order_.size());
  AskForHugePagesFor(samples);
  std::vector<uint32_t> labels;
  labels.reserve(g_.labels_.size());
  AskForHugePagesFor(labels);
  // Sorted order visits the samples as scattered as the collectors laid
  // them: each is asked for a few samples ahead, and its labels once it has
  // come, so that the copying does not wait on memory at every step.
  constexpr uint32_t kAhead = 16;
  for (auto& f : g_.families_) {
    const auto first = static_cast<uint32_t>(samples.size());
    for (uint32_t i = f.first; i < f.last; ++i) {
      if (i + kAhead < f.last)
        __builtin_prefetch(&g_.samples_[order_[i + kAhead]]);
      if (i + kAhead / 2 < f.last) {
        const auto& soon = g_.samples_[order_[i + kAhead / 2]];
        __builtin_prefetch(&g_.labels_[soon.first_label]);
      }
      const auto& s = g_.samples_[order_[i]];
      const auto& kd = g_.kinds_[s.kind];
      samples.push_back(
          {s.value, static_cast<uint32_t>(labels.size()), s.kind});
      for (uint32_t pos : kd.name_order)
        labels.push_back(g_.labels_[s.first_label + pos]);
    }
    f.first = first;
    f.last = static_cast<uint32_t>(samples.size());
  }
  g_.samples_.swap(samples);
  g_.labels_.swap(labels);
}

std::vector<std::string> GatherSink::Finish() {
  BuildFamilies();

  // Rank every stored label value once, so sorting compares integers. The
  // values are sorted by their first eight bytes as one integer, which orders
  // them as their text does; only values that agree there are read whole.
  struct Keyed {
    uint64_t prefix;
    uint32_t id;
  };
  std::vector<Keyed> by_text(g_.strings_.size());
  for (uint32_t i = 0; i < by_text.size(); ++i)
    by_text[i] = {TextPrefix(g_.text(g_.strings_[i])), i};
  const auto text_less = [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return g_.text(g_.strings_[a.id]) < g_.text(g_.strings_[b.id]);
  };
  std::sort(by_text.begin(), by_text.end(), text_less);
  std::vector<uint32_t> rank(g_.strings_.size());
  uint32_t r = 0;
  for (size_t i = 0; i < by_text.size(); ++i) {
    if (i > 0 && text_less(by_text[i - 1], by_text[i])) ++r;
    rank[by_text[i].id] = r;
  }

  std::vector<uint8_t> single_kind(g_.families_.size(), 1);
  std::vector<uint32_t> family_kind(g_.families_.size(), kNone);
  for (uint32_t k = 0; k < g_.kinds_.size(); ++k) {
    const auto& ks = kind_state_[k];
    if (ks.bad || ks.family == kNone) continue;
    if (family_kind[ks.family] == kNone) {
      family_kind[ks.family] = k;
    } else {
      single_kind[ks.family] = 0;
    }
  }
  for (size_t f = 0; f < g_.families_.size(); ++f) {
    SortFamily(g_.families_[f], rank, single_kind[f] != 0);
  }
  std::sort(g_.families_.begin(), g_.families_.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  if (errors_.empty()) Lay();

  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<std::string> texts;
  texts.reserve(errors_.size());
  for (auto& e : errors_) texts.push_back(std::move(e.text));
  return texts;
}

}  // namespace detail

Registry::Registry() : state_(std::make_shared<State>()) {}
Registry::~Registry() = default;

Result<void> Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return Failure("cannot register a null collector");
  std::vector<const Desc*> described;
  collector->Describe(described);

  std::unique_lock lock(mu_);
  for (const auto& e : state_->collectors) {
    if (e.collector == collector) {
      return Failure("duplicate metrics collector registration attempted");
    }
  }
  auto next = std::make_shared<State>(*state_);
  next->collectors.push_back({collector, !described.empty()});
  // Descriptors named twice by the same collector count once.
  std::unordered_map<std::string_view, const Desc*> own;
  for (const Desc* desc : described) {
    if (desc == nullptr)
      return Failure("collector described a null descriptor");
    if (std::string p = DescProblem(*desc); !p.empty())
      return Failure(std::move(p));
    if (state_->descs.contains(desc->fq_name)) {
      return Failure(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and "
          "const label values",
          DescText(*desc)));
    }
    auto [it, inserted] = own.try_emplace(desc->fq_name, desc);
    if (!inserted && (it->second->help != desc->help ||
                      it->second->variable_labels != desc->variable_labels)) {
      return Failure(fmt::format(
          "a previously registered descriptor with the same fully-qualified "
          "name "
          "as {} has different label names or a different help string",
          DescText(*desc)));
    }
    next->descs.try_emplace(desc->fq_name,
                            RegisteredDesc{desc->help, desc->variable_labels});
  }
  state_ = std::move(next);
  return {};
}

Result<Gathered> Registry::Gather(const Selection& selection) const {
  std::shared_ptr<const State> state;
  {
    std::shared_lock lock(mu_);
    state = state_;
  }
  Gathered g;
  g.samples_.reserve(last_samples_.load(std::memory_order_relaxed));
  g.labels_.reserve(last_labels_.load(std::memory_order_relaxed));
  g.strings_.reserve(last_strings_.load(std::memory_order_relaxed));
  g.arena_.reserve(last_arena_.load(std::memory_order_relaxed));
  // Filled once, a sample at a time: 4 KiB pages would fault thousands of
  // times per scrape of a large host.
  AskForHugePagesFor(g.samples_);
  AskForHugePagesFor(g.labels_);
  AskForHugePagesFor(g.arena_);
  detail::GatherSink sink(g, *state);
  for (const auto& entry : state->collectors) {
    sink.BeginCollector(entry.checked);
    // A throwing collector must not take the scrape's thread down with it.
    try {
      entry.collector->CollectSelected(sink, selection);
    } catch (const std::exception& e) {
      sink.ReportError(Failure(fmt::format("collector failed: {}", e.what())));
    } catch (...) {
      sink.ReportError(Failure("collector failed with an unknown exception"));
    }
  }
  // A narrow selection's sizes would starve the next full gathering.
  if (selection == Selection{}) {
    last_samples_.store(g.samples_.size(), std::memory_order_relaxed);
    last_labels_.store(g.labels_.size(), std::memory_order_relaxed);
    last_strings_.store(g.strings_.size(), std::memory_order_relaxed);
    last_arena_.store(g.arena_.size(), std::memory_order_relaxed);
  }
  std::vector<std::string> errors = sink.Finish();
  if (!errors.empty()) return Failure(JoinErrors(std::move(errors)));
  return g;
}

}  // namespace quorvane::exposition
