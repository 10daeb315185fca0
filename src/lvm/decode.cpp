#include "lvm/decode.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/text.h"
#include "lvm/json_text.h"
#include "lvm/record_fields.h"
#include "lvm/report_walk.h"
#include "lvm/utf8.h"

namespace quorvane::lvm {
namespace {

namespace od = simdjson::ondemand;

static_assert(PaddedBytes::kPadding >= simdjson::SIMDJSON_PADDING);

// Far beyond any real report; keeps the recursion over skipped values bounded.
constexpr int kMaxDepth = 512;
// How much of a malformed token an error shows.
constexpr std::size_t kShownToken = 32;

const char* TypeName(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "a list";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "an unknown value";
}

// What the records of one kind had at each key position. lvm writes every
// record of a kind with the same keys in the same order, so comparing the raw
// key with what the previous record had there finds the field without hashing
// or unescaping it.
template <class Record>
struct LearnedKey {
  std::string name;                            // unescaped
  std::string_view Record::*member = nullptr;  // nullptr: a key nobody reads
  bool comparable = false;  // the name needs no escape: raw text == name
};
template <class Record>
using KeyOrder = std::vector<LearnedKey<Record>>;

class Decoder {
 public:
  // Values that need unescaping are kept in `text`. With `walk`, the report
  // is walked first (lvm/report_walk.h).
  Decoder(od::parser& parser, RecordKinds kept, ReportText& text, bool walk)
      : parser_(parser), kept_(kept), text_(text), walk_(walk) {}

  // The report failed only for not being UTF-8; nothing was read from it.
  bool BadUtf8() const { return bad_utf8_; }
  // Whether the walk decoded the report.
  bool Walked() const { return walked_; }

  Result<LvmReportInfo> Run(const char* data, std::size_t size,
                            std::size_t capacity) {
    LvmReportInfo info;
    if (!Document(data, size, capacity, info)) {
      return Failure(path_.empty() ? "decoding lvm report: " + reason_
                                   : "decoding lvm report: " + FormatPath() +
                                         ": " + reason_);
    }
    return info;
  }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };

  // Pushes a path segment for the life of the scope.
  class Scope {
   public:
    Scope(Decoder& d, Segment s) : d_(d) { d_.path_.push_back(s); }
    ~Scope() {
      if (!d_.failed_) d_.path_.pop_back();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
  };
  Scope Key(std::string_view key) { return Scope(*this, {key, 0, false}); }
  Scope Index(std::size_t i) { return Scope(*this, {{}, i, true}); }

  bool Fail(std::string reason) {
    failed_ = true;
    reason_ = std::move(reason);
    return false;
  }
  bool Fail(simdjson::error_code code) {
    switch (code) {
      case simdjson::EMPTY:
      case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
        return Fail("unexpected end of JSON input");
      case simdjson::TRAILING_CONTENT:
        return Fail("unexpected content after the top-level value");
      default:
        return Fail(simdjson::error_message(code));
    }
  }
  // A scalar that starts like a literal or number but is none.
  bool BadToken(std::string_view what, std::string_view token) {
    token = TrimJsonSpace(token);
    std::string shown(token.substr(0, kShownToken));
    if (token.size() > kShownToken) shown += "...";
    return Fail(fmt::format("invalid {} {}", what, Quote(shown)));
  }
  bool WrongType(std::string_view want, od::json_type got) {
    return Fail(fmt::format("expected {}, got {}", want, TypeName(got)));
  }

  std::string FormatPath() const {
    std::string out;
    for (const auto& s : path_) {
      if (s.is_index) {
        out += fmt::format("[{}]", s.index);
      } else {
        if (!out.empty()) out += '.';
        out += s.key;
      }
    }
    return out;
  }

  bool Document(const char* data, std::size_t size, std::size_t capacity,
                LvmReportInfo& info) {
    if (walk_) {
      if (auto walked = WalkReport(std::string_view(data, size), kept_)) {
        info = std::move(*walked);
        walked_ = true;
        return true;
      }
    }
    od::document doc;
    if (auto err = parser_.iterate(data, size, capacity).get(doc)) {
      bad_utf8_ = err == simdjson::UTF8_ERROR;
      return Fail(err);
    }
    od::json_type type;
    if (auto err = doc.type().get(type)) return Fail(err);
    if (type == od::json_type::null) {
      bool is_null = false;
      if (doc.is_null().get(is_null) || !is_null)
        return BadToken("literal", RootToken(doc));
    } else if (type == od::json_type::object) {
      od::object object;
      if (auto err = doc.get_object().get(object)) return Fail(err);
      for (auto field_result : object) {
        od::field field;
        if (auto err = std::move(field_result).get(field)) return Fail(err);
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return Fail(err);
        auto scope = Key(key);
        if (key == "report") {
          if (!Elements(field.value(), info.Report)) return false;
        } else if (!Skip(field.value(), 1)) {
          return false;
        }
      }
    } else {
      // Garbage that merely starts like a scalar is malformed, not mistyped.
      if (!RootScalar(doc, type)) return false;
      return WrongType("an object", type);
    }
    // Past the root value only the end may follow.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      path_.clear();
      return Fail(simdjson::TRAILING_CONTENT);
    }
    return true;
  }

  static std::string_view RootToken(od::document& doc) {
    std::string_view token;
    if (doc.raw_json_token().get(token)) return {};
    return token;
  }

  bool RootScalar(od::document& doc, od::json_type type) {
    switch (type) {
      case od::json_type::boolean: {
        bool b;
        if (doc.get_bool().get(b)) return BadToken("literal", RootToken(doc));
        return true;
      }
      case od::json_type::string: {
        std::string_view text;
        if (auto err = doc.get_string().get(text)) return Fail(err);
        return true;
      }
      case od::json_type::number: {
        std::string_view token = RootToken(doc);
        if (!IsJsonNumber(TrimJsonSpace(token)))
          return BadToken("number", token);
        return true;
      }
      default:
        return true;
    }
  }

  bool Elements(od::value value, std::vector<LvmInfo>& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) return Null(value, [&] { out.clear(); });
    if (type != od::json_type::array) return WrongType("a list", type);
    out.clear();
    od::array array;
    if (auto err = value.get_array().get(array)) return Fail(err);
    std::size_t i = 0;
    for (auto item_result : array) {
      od::value item;
      if (auto err = item_result.get(item)) return Fail(err);
      auto scope = Index(i++);
      if (!Element(item, out.emplace_back())) return false;
    }
    return true;
  }

  bool Element(od::value value, LvmInfo& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) return Null(value, [] {});
    if (type != od::json_type::object) return WrongType("an object", type);
    od::object object;
    if (auto err = value.get_object().get(object)) return Fail(err);
    for (auto field_result : object) {
      od::field field;
      if (auto err = std::move(field_result).get(field)) return Fail(err);
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return Fail(err);
      auto scope = Key(key);
      bool ok;
      if (key == "pv") {
        ok = Records(field.value(), Fields<PvInfo>(),
                     Kept(RecordKinds::kPv, out.PV), pv_keys_);
      } else if (key == "lv") {
        ok = Records(field.value(), Fields<LvInfo>(),
                     Kept(RecordKinds::kLv, out.LV), lv_keys_);
      } else if (key == "vg") {
        ok = Records(field.value(), Fields<VgInfo>(),
                     Kept(RecordKinds::kVg, out.VG), vg_keys_);
      } else if (key == "pvseg") {
        ok = Records(field.value(), Fields<PvSegInfo>(),
                     Kept(RecordKinds::kPvSeg, out.PVSEG), pvseg_keys_);
      } else if (key == "seg") {
        ok = Segments(field.value(), out.SEG);
      } else {
        ok = Skip(field.value(), 2);
      }
      if (!ok) return false;
    }
    return true;
  }

  template <class Record>
  std::vector<Record>* Kept(RecordKinds kind, std::vector<Record>& list) {
    return Has(kept_, kind) ? &list : nullptr;
  }

  // `out` null: the records are checked, not kept.
  template <class Record>
  bool Records(od::value value, const FieldTable<Record>& fields,
               std::vector<Record>* out, KeyOrder<Record>& order) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) {
      return Null(value, [&] {
        if (out) out->clear();
      });
    }
    if (type != od::json_type::array) return WrongType("a list", type);
    od::array array;
    if (auto err = value.get_array().get(array)) return Fail(err);
    // Counted whether kept or not: counting walks the list and meets some
    // structure faults first, and the failure must not depend on what is kept.
    std::size_t count = 0;
    if (auto err = array.count_elements().get(count)) return Fail(err);
    if (out) {
      out->clear();
      // Records are large (an LV has 54 fields): grow the list once, not by
      // moving every record on each doubling.
      out->reserve(count);
    }
    std::size_t i = 0;
    for (auto item_result : array) {
      od::value item;
      if (auto err = item_result.get(item)) return Fail(err);
      auto scope = Index(i++);
      Record* record = out ? &out->emplace_back() : nullptr;
      if (!OneRecord(item, fields, record, order)) return false;
    }
    return true;
  }

  template <class Record>
  bool OneRecord(od::value value, const FieldTable<Record>& fields, Record* out,
                 KeyOrder<Record>& order) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) return Null(value, [] {});
    if (type != od::json_type::object) return WrongType("an object", type);
    od::object object;
    if (auto err = value.get_object().get(object)) return Fail(err);
    std::size_t position = 0;
    for (auto field_result : object) {
      od::field field;
      if (auto err = std::move(field_result).get(field)) return Fail(err);
      if (position == order.size()) order.emplace_back();
      LearnedKey<Record>& learned = order[position++];
      if (!learned.comparable || !field.key().unsafe_is_equal(learned.name)) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return Fail(err);
        auto it = fields.find(key);
        learned.name.assign(key);
        learned.member = it != fields.end() ? it->second : nullptr;
        learned.comparable =
            learned.name.find_first_of("\\\"") == std::string::npos;
      }
      auto scope = Key(learned.name);
      bool ok;
      if (learned.member == nullptr) {
        ok = Skip(field.value(), 4);
      } else {
        ok = String(field.value(), out ? &(out->*learned.member) : nullptr);
      }
      if (!ok) return false;
    }
    return true;
  }

  // `out` null: checked, not kept.
  bool String(od::value value, std::string_view* out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) return Null(value, [] {});
    if (type != od::json_type::string) return WrongType("a string", type);
    // Text without escapes is taken from the report as it stands; only
    // escapes go through the parser's string buffer.
    auto raw = RawStringText(value.raw_json_token());
    if (raw && raw->find('\\') == std::string_view::npos) {
      // Consumed all the same: a value left unread is skipped by the parser
      // without the structure checks that would catch `"a":` in a list.
      simdjson::ondemand::raw_json_string consumed;
      if (auto err = value.get_raw_json_string().get(consumed))
        return Fail(err);
      if (out) *out = *raw;
      return true;
    }
    std::string_view text;
    if (auto err = value.get_string().get(text)) return Fail(err);
    // The parser's string buffer is reused by the next decoding.
    if (out) *out = text_.unescaped.emplace_back(text);
    return true;
  }

  // Checks a key nobody reads; only one with escapes needs unescaping.
  bool CheckKey(od::field& field) {
    // The key lies in the report, quote-terminated: stage one checked that.
    for (const char* p = field.key().raw();; ++p) {
      if (*p == '"') return true;
      if (*p == '\\') break;
    }
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return Fail(err);
    return true;
  }

  // LV segments: their number is kept, their contents only checked.
  bool Segments(od::value value, std::size_t& count) {
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    if (type == od::json_type::null) return Null(value, [&] { count = 0; });
    if (type != od::json_type::array) return WrongType("a list", type);
    count = 0;
    od::array array;
    if (auto err = value.get_array().get(array)) return Fail(err);
    std::size_t i = 0;
    for (auto item_result : array) {
      od::value item;
      if (auto err = item_result.get(item)) return Fail(err);
      auto scope = Index(i++);
      if (auto err = item.type().get(type)) return Fail(err);
      if (type == od::json_type::null) {
        if (!Null(item, [] {})) return false;
      } else if (type != od::json_type::object) {
        return WrongType("an object", type);
      } else if (!Skip(item, 4)) {
        return false;
      }
      ++count;
    }
    return true;
  }

  template <class OnNull>
  bool Null(od::value value, OnNull on_null) {
    bool is_null = false;
    if (value.is_null().get(is_null) || !is_null) {
      return BadToken("literal", value.raw_json_token());
    }
    on_null();
    return true;
  }

  // Walks a value nobody reads, so that malformed JSON anywhere fails the
  // decode.
  bool Skip(od::value value, int depth) {
    if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
    od::json_type type;
    if (auto err = value.type().get(type)) return Fail(err);
    switch (type) {
      case od::json_type::array: {
        od::array array;
        if (auto err = value.get_array().get(array)) return Fail(err);
        for (auto item_result : array) {
          od::value item;
          if (auto err = item_result.get(item)) return Fail(err);
          if (!Skip(item, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::object: {
        od::object object;
        if (auto err = value.get_object().get(object)) return Fail(err);
        for (auto field_result : object) {
          od::field field;
          if (auto err = std::move(field_result).get(field)) return Fail(err);
          if (!CheckKey(field)) return false;
          if (!Skip(field.value(), depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string:
        return String(value, nullptr);
      case od::json_type::number: {
        std::string_view token = value.raw_json_token();
        if (!IsJsonNumber(TrimJsonSpace(token)))
          return BadToken("number", token);
        return true;
      }
      case od::json_type::boolean: {
        bool b;
        if (value.get_bool().get(b))
          return BadToken("literal", value.raw_json_token());
        return true;
      }
      case od::json_type::null:
        return Null(value, [] {});
    }
    return Fail(simdjson::TAPE_ERROR);
  }

  od::parser& parser_;
  const RecordKinds kept_;
  ReportText& text_;
  const bool walk_;
  bool walked_ = false;
  KeyOrder<PvInfo> pv_keys_;
  KeyOrder<VgInfo> vg_keys_;
  KeyOrder<LvInfo> lv_keys_;
  KeyOrder<PvSegInfo> pvseg_keys_;
  // The place being decoded: a fixed stack, since a field is never deeper
  // than report[i].kind[j].key and a push per field must cost nothing.
  class Path {
   public:
    void push_back(Segment s) {
      if (size_ < kDepth) items_[size_] = s;
      ++size_;
    }
    void pop_back() { --size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    const Segment* begin() const { return items_; }
    const Segment* end() const { return items_ + std::min(size_, kDepth); }

   private:
    static constexpr std::size_t kDepth = 8;
    Segment items_[kDepth];
    std::size_t size_ = 0;
  };
  Path path_;
  bool bad_utf8_ = false;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace

struct ReportDecoder::Parser {
  od::parser parser;
  // Whether decodings may be walked.
  bool walk = true;
  // Whether the decoding at hand was walked.
  bool walked = false;

  // Runs one decoding of `bytes`.
  Result<LvmReportInfo> Run(Decoder& decoder, const PaddedBytes& bytes) {
    Result<LvmReportInfo> decoded =
        decoder.Run(bytes.data(), bytes.size(), bytes.padded_size());
    walked = decoder.Walked();
    return decoded;
  }
};

ReportDecoder::ReportDecoder() : parser_(std::make_unique<Parser>()) {}

bool ReportDecoder::walked() const { return parser_ && parser_->walked; }
void ReportDecoder::set_walk(bool walk) {
  if (!parser_) parser_ = std::make_unique<Parser>();
  parser_->walk = walk;
}
ReportDecoder::~ReportDecoder() = default;
ReportDecoder::ReportDecoder(ReportDecoder&&) noexcept = default;
ReportDecoder& ReportDecoder::operator=(ReportDecoder&&) noexcept = default;

Result<LvmReportInfo> ReportDecoder::Decode(PaddedBytes&& bytes,
                                            RecordKinds kept) {
  if (!parser_) parser_ = std::make_unique<Parser>();
  Parser& p = *parser_;
  auto text = std::make_shared<ReportText>();
  // The walk and the parser check UTF-8 on their way: a report is repaired
  // only once that fails, never checked twice.
  Decoder decoder(p.parser, kept, *text, p.walk);
  Result<LvmReportInfo> decoded = p.Run(decoder, bytes);
  if (decoded) {
    // Moving the buffer keeps its bytes where the records view them.
    text->bytes = std::move(bytes);
  } else if (decoder.BadUtf8()) {
    PaddedBytes repaired = RepairUtf8(bytes.view());
    text->unescaped.clear();
    Decoder again(p.parser, kept, *text, p.walk);
    decoded = p.Run(again, repaired);
    if (decoded) {
      text->bytes = std::move(repaired);
      bytes = PaddedBytes();
    }
  }
  if (!decoded) return decoded;
  std::shared_ptr<const ReportText> shared = std::move(text);
  for (LvmInfo& element : decoded->Report) element.text.text = shared;
  decoded->text.text = std::move(shared);
  return decoded;
}

Result<LvmReportInfo> DecodeReport(PaddedBytes bytes, RecordKinds kept) {
  return ReportDecoder().Decode(std::move(bytes), kept);
}

Result<LvmReportInfo> DecodeReport(std::string_view bytes) {
  return DecodeReport(PaddedBytes(bytes));
}

}  // namespace quorvane::lvm
