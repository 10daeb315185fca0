#include "lvm/index_walk.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lvm/json_text.h"
#include "lvm/record_fields.h"

namespace quorvane::lvm {
namespace {

// Deeper values are rare enough to leave to the parser, which bounds its own
// depth.
constexpr int kMaxDepth = 64;

// The field a record's key at one position named last time: lvm writes every
// record of a kind with the same keys in the same order.
template <class Record>
struct KnownKey {
  std::string name;
  std::string_view Record::*member = nullptr;  // nullptr: a key nobody reads
};
template <class Record>
using KeyOrder = std::vector<KnownKey<Record>>;

class Walk {
 public:
  Walk(const TokenIndex& index, RecordKinds kept, TokenIndexRelease& release)
      : entries_(index.entries),
        text_(index.text),
        size_(index.size),
        kept_(kept),
        release_(release) {}

  // Tokens walked so far.
  std::size_t at() const { return at_; }

  bool Document(LvmReportInfo& info) {
    if (Char() != '{') return false;
    const bool ok = Object([&](std::string_view key) {
      return key == "report" ? Elements(info.Report) : Skip(1);
    });
    // Past the root object only the end may follow.
    return ok && entries_[at_] == size_;
  }

 private:
  // The first byte of the token at hand; none past the last token.
  char Char() const {
    const std::uint32_t at = entries_[at_];
    return at < size_ ? text_[at] : '\0';
  }

  // The token at hand up to the next one, white space and all.
  std::string_view Raw() const {
    return std::string_view(text_ + entries_[at_],
                            entries_[at_ + 1] - entries_[at_]);
  }
  // The same, white space trimmed.
  std::string_view Token() const { return TrimJsonSpace(Raw()); }

  // The text of the string token at hand, which the first pass closed before
  // the next token.
  bool StringText(std::string_view& out) const {
    const auto raw = RawStringText(Raw());
    if (!raw) return false;
    out = *raw;
    return true;
  }

  // At '{': calls on_field(key) with the token at hand on each value.
  template <class OnField>
  bool Object(OnField on_field) {
    ++at_;
    if (Char() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (Char() != '"' || !StringText(key)) return false;
      ++at_;
      if (Char() != ':') return false;
      ++at_;
      if (!on_field(key)) return false;
      const char next = Char();
      ++at_;
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  // At '[': calls on_item() with the token at hand on each item.
  template <class OnItem>
  bool List(OnItem on_item) {
    ++at_;
    if (Char() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!on_item()) return false;
      const char next = Char();
      ++at_;
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

  // The objects directly in the list at hand, counted from its brackets.
  std::size_t CountObjects() const {
    std::size_t count = 0;
    int depth = 0;
    for (std::size_t i = at_;; ++i) {
      const std::uint32_t at = entries_[i];
      if (at >= size_) return count;
      switch (text_[at]) {
        case '{':
          if (depth == 1) ++count;
          [[fallthrough]];
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) return count;
          break;
        default:
          break;
      }
    }
  }

  // Every list item starts a place the walk never goes back before.
  void Passed() { release_.PassedEntry(at_); }

  bool Elements(std::vector<LvmInfo>& out) {
    if (Char() != '[') return false;
    out.clear();
    return List([&] {
      if (Char() != '{') return false;
      Passed();
      return Element(out.emplace_back());
    });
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
    if (Char() != '[') return false;
    if (out) {
      out->clear();
      // Records are large: grow the list once.
      out->reserve(CountObjects());
    }
    return List([&] {
      if (Char() != '{') return false;
      Passed();
      return OneRecord(fields, out ? &out->emplace_back() : nullptr, order);
    });
  }

  template <class Record>
  bool OneRecord(const FieldTable<Record>& fields, Record* out,
                 KeyOrder<Record>& order) {
    std::size_t position = 0;
    return Object([&](std::string_view key) {
      if (position == order.size()) order.emplace_back();
      KnownKey<Record>& known = order[position++];
      if (known.name != key) {
        auto it = fields.find(key);
        known.name.assign(key);
        known.member = it != fields.end() ? it->second : nullptr;
      }
      if (known.member == nullptr) return Skip(4);
      std::string_view value;
      if (Char() != '"' || !StringText(value)) return false;
      ++at_;
      if (out) out->*known.member = value;
      return true;
    });
  }

  // LV segments: counted, their contents only checked.
  bool Segments(std::size_t& count) {
    if (Char() != '[') return false;
    count = 0;
    return List([&] {
      if (Char() != '{') return false;
      Passed();
      ++count;
      return Skip(4);
    });
  }

  // Checks a value nobody reads.
  bool Skip(int depth) {
    if (depth > kMaxDepth) return false;
    switch (Char()) {
      case '"': {
        std::string_view text;
        if (!StringText(text)) return false;
        ++at_;
        return true;
      }
      case '{':
        return Object([&](std::string_view) { return Skip(depth + 1); });
      case '[':
        return List([&] { return Skip(depth + 1); });
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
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
      case '9': {
        const bool number = IsJsonNumber(Token());
        ++at_;
        return number;
      }
      default:
        return false;
    }
  }

  bool Literal(std::string_view word) {
    const bool same = Token() == word;
    ++at_;
    return same;
  }

  const std::uint32_t* const entries_;
  const char* const text_;
  const std::size_t size_;
  const RecordKinds kept_;
  TokenIndexRelease& release_;
  std::size_t at_ = 0;
  KeyOrder<PvInfo> pv_keys_;
  KeyOrder<VgInfo> vg_keys_;
  KeyOrder<LvInfo> lv_keys_;
  KeyOrder<PvSegInfo> pvseg_keys_;
};

}  // namespace

std::optional<Walked> WalkIndex(const TokenIndex& index, RecordKinds kept,
                                TokenIndexRelease& release) {
  // Escapes are rare in a report and only the parser unescapes; one look
  // over the whole report is cheaper than one per string.
  if (index.entries == nullptr ||
      std::memchr(index.text, '\\', index.size) != nullptr) {
    return std::nullopt;
  }
  Walked walked;
  Walk walk(index, kept, release);
  if (!walk.Document(walked.info)) return std::nullopt;
  walked.tokens = walk.at();
  return walked;
}

}  // namespace quorvane::lvm
