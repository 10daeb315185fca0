#pragma once
// The result of one gathering: checked samples grouped into families, families
// sorted by name, samples sorted by label values. The encoders read it; it is
// immutable once made, so any number of threads may read one Gathered at once.
//
// Storage is built for hundreds of thousands of samples: label bytes live in
// one arena, each distinct run of a label value is stored once (the samples of
// one series share it), and a sample is a value plus two 32-bit indices. A
// Gathered refers to the descriptors its samples were emitted with, which
// outlive every gathering by the sink's contract.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/metric.h"

namespace quorvane::exposition {

class Registry;

namespace detail {
class GatherSink;
}

class Gathered {
 public:
  // A label value in the arena. `plain`: nothing in it needs escaping in the
  // text format.
  struct LabelString {
    uint32_t offset;
    uint32_t size;
    bool plain;
  };
  // One (descriptor, type) pair the collection used.
  struct Kind {
    const Desc* desc;
    MetricType type;
    // Label positions of the descriptor, ordered by label name: the exposition
    // writes labels sorted by name.
    std::vector<uint32_t> name_order;
  };
  struct Sample {
    double value;
    uint32_t first_label;  // index of its first label value
    uint32_t kind;
  };
  struct Family {
    std::string_view name;
    std::string_view help;
    MetricType type;
    uint32_t first;  // [first, last) in the samples
    uint32_t last;
  };

  Gathered() = default;
  Gathered(Gathered&&) noexcept = default;
  Gathered& operator=(Gathered&&) noexcept = default;
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  std::span<const Family> families() const { return families_; }
  // A family's samples, in order. Samples are stored family by family in output
  // order, so the encoders read memory front to back.
  std::span<const Sample> samples(const Family& f) const {
    return std::span<const Sample>(samples_).subspan(f.first, f.last - f.first);
  }
  size_t sample_count() const { return samples_.size(); }

  std::span<const Kind> kinds() const { return kinds_; }
  const Kind& kind(const Sample& s) const { return kinds_[s.kind]; }
  size_t label_count(const Sample& s) const {
    return kinds_[s.kind].name_order.size();
  }
  // The k-th label of the sample in label-name order.
  std::string_view label_name(const Sample& s, size_t k) const {
    const Kind& kd = kinds_[s.kind];
    return kd.desc->variable_labels[kd.name_order[k]];
  }
  const LabelString& label_string(const Sample& s, size_t k) const {
    return strings_[labels_[s.first_label + k]];
  }
  std::string_view label_value(const Sample& s, size_t k) const {
    return text(label_string(s, k));
  }
  std::string_view text(const LabelString& ls) const {
    return std::string_view(arena_.data() + ls.offset, ls.size);
  }

 private:
  friend class Registry;
  friend class detail::GatherSink;

  std::string arena_;
  std::vector<LabelString> strings_;
  // String ids of each sample's label values: in descriptor order while the
  // collection runs, in label-name order once gathered.
  std::vector<uint32_t> labels_;
  // In collection order while the collection runs, in output order once
  // gathered.
  std::vector<Sample> samples_;
  std::vector<Kind> kinds_;
  std::vector<Family> families_;
};

}  // namespace quorvane::exposition
