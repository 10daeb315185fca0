#include "lvm/report_walk.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lvm/json_text.h"
#include "lvm/record_fields.h"

namespace quorvane::lvm {
namespace {

// Deeper values are rare enough to leave to the parser, which bounds its own
// depth.
constexpr int kMaxDepth = 64;

// Bytes that end the plain text of a string: its closing quote, and those the
// walk leaves to the parser (an escape) or that JSON forbids there (control
// characters).
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// Bytes that end a number or literal: white space, structure, a quote.
constexpr std::array<bool, 256> kScalarStops = [] {
  std::array<bool, 256> stops{};
  for (char c : std::string_view(" \t\n\r,:[]{}\"")) {
    stops[static_cast<unsigned char>(c)] = true;
  }
  return stops;
}();

// The field a record's key at one position named last time: lvm writes every
// record of a kind with the same keys in the same order.
template <class Record>
struct KnownKey {
  std::string name;                            // plain text: no quote
  std::string_view Record::*member = nullptr;  // nullptr: a key nobody reads
};
template <class Record>
using KeyOrder = std::vector<KnownKey<Record>>;

class Walk {
 public:
  Walk(std::string_view text, RecordKinds kept)
      : at_(text.data()), end_(text.data() + text.size()), kept_(kept) {}

  bool Document(LvmReportInfo& info) {
    if (Next() != '{') return false;
    const bool ok = Object([&](std::string_view key) {
      return key == "report" ? Elements(info.Report) : Skip(1);
    });
    // Past the root object only white space may follow.
    return ok && Next() == '\0' && at_ == end_;
  }

 private:
  // The first byte of the next token, white space skipped; '\0' at the end
  // (a '\0' in the text is no token either).
  char Next() {
    while (at_ != end_ && IsJsonSpace(*at_)) ++at_;
    return at_ != end_ ? *at_ : '\0';
  }

  // At '"': the string's text, the reading moved past it.
  bool String(std::string_view& out) {
    const char* begin = ++at_;
    while (at_ != end_ && !kStringStops[static_cast<unsigned char>(*at_)]) {
      ++at_;
    }
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(begin, at_ - begin);
    ++at_;
    return true;
  }

  // At '"': whether the string is `name` (plain text), moved past it if so.
  bool SameString(std::string_view name) {
    const std::size_t left = end_ - at_;
    if (left < name.size() + 2 ||
        std::memcmp(at_ + 1, name.data(), name.size()) != 0 ||
        at_[name.size() + 1] != '"') {
      return false;
    }
    at_ += name.size() + 2;
    return true;
  }

  // After a value: true at ',' (moved past it), false at `close` (moved
  // past it, `closed` set) or anything else (`closed` unset).
  bool More(char close, bool& closed) {
    const char c = Next();
    closed = c == close;
    if (c != ',' && !closed) return false;
    ++at_;
    return c == ',';
  }

  // At '{': calls on_field(key) at the first byte of each value.
  template <class OnField>
  bool Object(OnField on_field) {
    ++at_;
    if (Next() == '}') {
      ++at_;
      return true;
    }
    bool closed = false;
    do {
      std::string_view key;
      if (Next() != '"' || !String(key)) return false;
      if (Next() != ':') return false;
      ++at_;
      Next();
      if (!on_field(key)) return false;
    } while (More('}', closed));
    return closed;
  }

  // At '[': calls on_item() at the first byte of each item.
  template <class OnItem>
  bool List(OnItem on_item) {
    ++at_;
    if (Next() == ']') {
      ++at_;
      return true;
    }
    bool closed = false;
    do {
      Next();
      if (!on_item()) return false;
    } while (More(']', closed));
    return closed;
  }

  bool Elements(std::vector<LvmInfo>& out) {
    if (Next() != '[') return false;
    out.clear();
    return List([&] { return Next() == '{' && Element(out.emplace_back()); });
  }

  bool Element(LvmInfo& out) {
    return Object([&](std::string_view key) {
      if (key == "pv")
        return Records(Fields<PvInfo>(), Kept(RecordKinds::kPv, out.PV),
                       pv_keys_);
      if (key == "lv")
        return Records(Fields<LvInfo>(), Kept(RecordKinds::kLv, out.LV),
                       lv_keys_);
      if (key == "vg")
        return Records(Fields<VgInfo>(), Kept(RecordKinds::kVg, out.VG),
                       vg_keys_);
      if (key == "pvseg")
        return Records(Fields<PvSegInfo>(),
                       Kept(RecordKinds::kPvSeg, out.PVSEG), pvseg_keys_);
      if (key == "seg") return Segments(out.SEG);
      return Skip(2);
    });
  }

  template <class Record>
  std::vector<Record>* Kept(RecordKinds kind, std::vector<Record>& list) {
    return Has(kept_, kind) ? &list : nullptr;
  }

  // `out` null: the records are checked, not kept.
  template <class Record>
  bool Records(const FieldTable<Record>& fields, std::vector<Record>* out,
               KeyOrder<Record>& order) {
    if (Next() != '[') return false;
    if (out) out->clear();
    return List([&] {
      return Next() == '{' &&
             OneRecord(fields, out ? &out->emplace_back() : nullptr, order);
    });
  }

  template <class Record>
  bool OneRecord(const FieldTable<Record>& fields, Record* out,
                 KeyOrder<Record>& order) {
    ++at_;
    if (Next() == '}') {
      ++at_;
      return true;
    }
    bool closed = false;
    std::size_t position = 0;
    do {
      if (Next() != '"') return false;
      if (position == order.size()) order.emplace_back();
      KnownKey<Record>& known = order[position++];
      // The key the records before had here is compared, not scanned.
      if (!SameString(known.name)) {
        std::string_view key;
        if (!String(key)) return false;
        auto it = fields.find(key);
        known.name.assign(key);
        known.member = it != fields.end() ? it->second : nullptr;
      }
      if (Next() != ':') return false;
      ++at_;
      if (known.member == nullptr) {
        Next();
        if (!Skip(4)) return false;
        continue;
      }
      std::string_view value;
      if (Next() != '"' || !String(value)) return false;
      if (out) out->*known.member = value;
    } while (More('}', closed));
    return closed;
  }

  // LV segments: counted, their contents only checked.
  bool Segments(std::size_t& count) {
    if (Next() != '[') return false;
    count = 0;
    return List([&] {
      if (Next() != '{') return false;
      ++count;
      return Skip(4);
    });
  }

  // At the first byte of a value nobody reads: checks it.
  bool Skip(int depth) {
    if (depth > kMaxDepth || at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string_view text;
        return String(text);
      }
      case '{':
        return Object([&](std::string_view) { return Skip(depth + 1); });
      case '[':
        return List([&] { return Skip(depth + 1); });
      case 't':
        return Scalar() == "true";
      case 'f':
        return Scalar() == "false";
      case 'n':
        return Scalar() == "null";
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return IsJsonNumber(Scalar());
      default:
        return false;
    }
  }

  // A number or literal, up to what ends one.
  std::string_view Scalar() {
    const char* begin = at_;
    while (at_ != end_ && !kScalarStops[static_cast<unsigned char>(*at_)]) {
      ++at_;
    }
    return std::string_view(begin, at_ - begin);
  }

  const char* at_;
  const char* const end_;
  const RecordKinds kept_;
  KeyOrder<PvInfo> pv_keys_;
  KeyOrder<VgInfo> vg_keys_;
  KeyOrder<LvInfo> lv_keys_;
  KeyOrder<PvSegInfo> pvseg_keys_;
};

}  // namespace

std::optional<LvmReportInfo> WalkReport(std::string_view text,
                                        RecordKinds kept) {
  // The parser takes no document past 4 GiB: neither does the walk, so that
  // the two never disagree. Invalid UTF-8 is the parser's to report, for the
  // repair.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() ||
      !simdjson::validate_utf8(text.data(), text.size())) {
    return std::nullopt;
  }
  LvmReportInfo info;
  if (!Walk(text, kept).Document(info)) return std::nullopt;
  return info;
}

}  // namespace quorvane::lvm
