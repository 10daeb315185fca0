/*
 * Writes gathered metric families to a sink in one of four forms: plain text, length-delimited
 * protobuf, or protobuf text in long or compact form. Encode puts a ChunkWriter before the sink,
 * runs the encoder for the format and flushes at the end. The first two encoders reserve an upper
 * bound for each record with Room, write through the raw pointer without further checks, then
 * Commit, so every bound must cover the worst case. The protobuf text forms build a message for
 * each family and let libprotobuf print it.
 */
#include "exposition/encode.h"

#include <google/protobuf/text_format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "exposition/float_text.h"
#include "metrics.pb.h"

namespace quorvane::exposition {
namespace {

namespace pb = io::prometheus::client;

// ---- text format 0.0.4 ----

// Help text: backslash and line feed escaped.
void WriteHelp(ChunkWriter& w, std::string_view s) {
  // Each byte becomes at most two: a three-byte text with one line feed in it takes 4 of the 6
  // bytes reserved.
  char* p = w.Room(2 * s.size());
  for (char c : s) {
    if (c == '\\') {
      *p++ = '\\', *p++ = '\\';
    } else if (c == '\n') {
      *p++ = '\\', *p++ = 'n';
    } else {
      *p++ = c;
    }
  }
  w.Commit(p);
}

// A label value: backslash, double quote and line feed escaped. The caller made
// room for twice its size.
char* WriteLabelValue(char* p, std::string_view s, bool plain) {
  // A plain value is copied as it is, so the flag may be set only when nothing in the value needs
  // escaping.
  if (plain) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  for (char c : s) {
    if (c == '\\' || c == '"') {
      *p++ = '\\', *p++ = c;
    } else if (c == '\n') {
      *p++ = '\\', *p++ = 'n';
    } else {
      *p++ = c;
    }
  }
  return p;
}

// The fixed text of one kind's sample lines: `name{first="`, then `",next="`
// before each further label value, then `"} ` (or just `name ` without labels).
struct LinePieces {
  std::string head;
  std::vector<std::string> mids;
  std::string tail;
  size_t fixed;  // all of the above plus room for the value and the line feed
};

// For a kind named up with variable_labels zone, app and name_order 1, 0, head is `up{app="`, the
// one mid is `",zone="` and tail is `"} `. That makes fixed 8 + 8 + 3 + 1 = 20 plus kMaxFloatText.
// Label values are not counted; the caller adds them.
LinePieces MakeLinePieces(const Gathered::Kind& kd) {
  LinePieces lp;
  const auto& labels = kd.desc->variable_labels;
  lp.head = kd.desc->fq_name;
  for (size_t k = 0; k < kd.name_order.size(); ++k) {
    std::string& piece = k == 0 ? lp.head : lp.mids.emplace_back();
    piece += k == 0 ? "{" : "\",";
    piece += labels[kd.name_order[k]];
    piece += "=\"";
  }
  lp.tail = kd.name_order.empty() ? " " : "\"} ";
  lp.fixed = lp.head.size() + lp.tail.size() + kMaxFloatText + 1;
  for (const auto& m : lp.mids) lp.fixed += m.size();
  return lp;
}

char* Copy(char* p, const std::string& s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

void EncodeTextFamily(const Gathered& g, const Gathered::Family& f,
                      const std::vector<LinePieces>& pieces, ChunkWriter& w) {
  w.Append("# HELP ");
  w.Append(f.name);
  w.Put(' ');
  WriteHelp(w, f.help);
  w.Append("\n# TYPE ");
  w.Append(f.name);
  w.Put(' ');
  w.Append(TypeName(f.type));
  w.Put('\n');

  for (const auto& s : g.samples(f)) {
    // The k-th label value is written after the k-th name in name_order, so a sample's labels must
    // come in that order and match its kind in number.
    const LinePieces& lp = pieces[s.kind];
    const size_t n = g.label_count(s);
    if (n == 1) {
      // The common shape: one label.
      const auto& ls = g.label_string(s, 0);
      char* p = w.Room(lp.fixed + 2 * ls.size);
      p = Copy(p, lp.head);
      p = WriteLabelValue(p, g.text(ls), ls.plain);
      p = Copy(p, lp.tail);
      p = FormatSampleValue(s.value, p);
      *p++ = '\n';
      w.Commit(p);
      continue;
    }
    size_t bound = lp.fixed;
    // Doubling each value's size covers one in which every byte is escaped.
    for (size_t k = 0; k < n; ++k) bound += 2 * g.label_string(s, k).size;
    char* p = w.Room(bound);
    p = Copy(p, lp.head);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) p = Copy(p, lp.mids[k - 1]);
      const auto& ls = g.label_string(s, k);
      p = WriteLabelValue(p, g.text(ls), ls.plain);
    }
    p = Copy(p, lp.tail);
    p = FormatSampleValue(s.value, p);
    *p++ = '\n';
    w.Commit(p);
  }
}

Result<void> EncodeText(const Gathered& g, ChunkWriter& w) {
  std::vector<LinePieces> pieces;
  pieces.reserve(g.kinds().size());
  // Samples refer to their kind by index, so pieces must stay in the order of kinds().
  for (const auto& kd : g.kinds()) pieces.push_back(MakeLinePieces(kd));
  for (const auto& f : g.families()) {
    EncodeTextFamily(g, f, pieces, w);
    // The writer silently drops bytes after a failed flush; checking once per family stops the
    // work early.
    if (!w.ok()) return w.failure();
  }
  return {};
}

// ---- protobuf, length-delimited ----

constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// Writes seven bits at a time, lowest first, with the high bit set on all bytes but the last: 300
// becomes 0xAC 0x02. A 64-bit value takes at most 10 bytes.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutBytesField(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Field tags (field number << 3 | wire type).
constexpr char kTagFamilyName = 0x0A;    // 1, bytes
constexpr char kTagFamilyHelp = 0x12;    // 2, bytes
constexpr char kTagFamilyType = 0x18;    // 3, varint
constexpr char kTagFamilyMetric = 0x22;  // 4, bytes
constexpr char kTagMetricLabel = 0x0A;   // 1, bytes
constexpr char kTagPairName = 0x0A;      // 1, bytes
constexpr char kTagPairValue = 0x12;     // 2, bytes
constexpr char kTagValue = 0x09;         // 1, fixed64 (Gauge, Counter, Untyped)
// The value message's field in Metric: gauge 2, counter 3, untyped 5.
char ValueFieldTag(MetricType type) {
  // Each tag is the field number times 8 plus wire type 2, so counter gives 3 * 8 + 2 = 0x1A.
  switch (type) {
    case MetricType::kCounter:
      return 0x1A;
    case MetricType::kGauge:
      return 0x12;
    case MetricType::kUntyped:
      return 0x2A;
  }
  return 0x2A;
}
// Tag, length 9, value tag, 8 bytes.
constexpr size_t kValueMessageSize = 11;

// Counts the pair's contents without its own tag and length. Name app with a two-byte value gives
// 1 + 1 + 3 + 1 + 1 + 2 = 9.
size_t LabelPairSize(std::string_view name, size_t value_size) {
  return 1 + VarintSize(name.size()) + name.size() + 1 +
         VarintSize(value_size) + value_size;
}

// Must agree byte for byte with what EncodeDelimitedFamily writes for a sample, because lengths go
// out before contents. One label pair of 9 bytes gives 11 + 1 + 1 + 9 = 22.
size_t MetricSize(const Gathered& g, const Gathered::Sample& s) {
  size_t size = kValueMessageSize;
  for (size_t k = 0, n = g.label_count(s); k < n; ++k) {
    size_t lp = LabelPairSize(g.label_name(s, k), g.label_string(s, k).size);
    size += 1 + VarintSize(lp) + lp;
  }
  return size;
}

void EncodeDelimitedFamily(const Gathered& g, const Gathered::Family& f,
                           ChunkWriter& w) {
  const auto samples = g.samples(f);
  // The final 2 is the type field: its tag and a one-byte value. An empty help text still counts,
  // as its tag and zero length are written too.
  size_t size = 1 + VarintSize(f.name.size()) + f.name.size() + 1 +
                VarintSize(f.help.size()) + f.help.size() + 2;
  for (const auto& s : samples) {
    size_t ms = MetricSize(g, s);
    size += 1 + VarintSize(ms) + ms;
  }

  // The 40 covers three varints of up to 10 bytes each, three tags and the type byte, 34 in all.
  char* p = w.Room(40 + f.name.size() + f.help.size());
  p = PutVarint(p, size);
  p = PutBytesField(p, kTagFamilyName, f.name);
  p = PutBytesField(p, kTagFamilyHelp, f.help);
  *p++ = kTagFamilyType;
  *p++ = static_cast<char>(f.type);
  w.Commit(p);

  for (const auto& s : samples) {
    const size_t ms = MetricSize(g, s);
    // One byte for the tag, up to 10 for the length, then the metric itself.
    p = w.Room(1 + 10 + ms);
    *p++ = kTagFamilyMetric;
    p = PutVarint(p, ms);
    for (size_t k = 0, n = g.label_count(s); k < n; ++k) {
      std::string_view name = g.label_name(s, k);
      std::string_view value = g.label_value(s, k);
      *p++ = kTagMetricLabel;
      p = PutVarint(p, LabelPairSize(name, value.size()));
      p = PutBytesField(p, kTagPairName, name);
      p = PutBytesField(p, kTagPairValue, value);
    }
    *p++ = ValueFieldTag(f.type);
    *p++ = 9;
    *p++ = kTagValue;
    // Little-endian, as the wire format wants.
    uint64_t bits = std::bit_cast<uint64_t>(s.value);
    // Shifting takes the lowest byte first whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    w.Commit(p);
  }
}

// ---- protobuf text forms, through libprotobuf ----

pb::MetricFamily ToMessage(const Gathered& g, const Gathered::Family& f) {
  pb::MetricFamily mf;
  mf.set_name(std::string(f.name));
  mf.set_help(std::string(f.help));
  // The cast carries the number over unchanged, so MetricType must use the same numbers as the
  // protobuf enum. The delimited encoder relies on this as well.
  mf.set_type(static_cast<pb::MetricType>(f.type));
  for (const auto& s : g.samples(f)) {
    pb::Metric* m = mf.add_metric();
    for (size_t k = 0, n = g.label_count(s); k < n; ++k) {
      pb::LabelPair* lp = m->add_label();
      lp->set_name(std::string(g.label_name(s, k)));
      lp->set_value(std::string(g.label_value(s, k)));
    }
    switch (f.type) {
      case MetricType::kCounter:
        m->mutable_counter()->set_value(s.value);
        break;
      case MetricType::kGauge:
        m->mutable_gauge()->set_value(s.value);
        break;
      case MetricType::kUntyped:
        m->mutable_untyped()->set_value(s.value);
        break;
    }
  }
  return mf;
}

Result<void> EncodeProtoText(const Gathered& g, bool compact, ChunkWriter& w) {
  google::protobuf::TextFormat::Printer printer;
  // Valid UTF-8 in help texts and label values is printed as it stands instead of as octal
  // escapes.
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(compact);
  std::string text;
  for (const auto& f : g.families()) {
    text.clear();
    if (!printer.PrintToString(ToMessage(g, f), &text)) {
      return Failure("encoding metric family \"" + std::string(f.name) +
                     "\" as protobuf text failed");
    }
    // Single-line mode leaves a space after the last field; it is removed so that each family is
    // exactly one line.
    if (compact) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    w.Append(text);
    // The long form already ends in a line feed, so there this adds a blank line after each
    // family.
    w.Put('\n');
    if (!w.ok()) return w.failure();
  }
  return {};
}

}  // namespace

Result<void> Encode(const Gathered& g, Format format, ByteSink& out) {
  ChunkWriter w(out);
  Result<void> r;
  switch (format) {
    case Format::kText:
      r = EncodeText(g, w);
      break;
    case Format::kProtoDelimited:
      for (const auto& f : g.families()) {
        EncodeDelimitedFamily(g, f, w);
        // Leaves only the loop; the check after the final Flush returns the failure.
        if (!w.ok()) break;
      }
      break;
    case Format::kProtoText:
      r = EncodeProtoText(g, false, w);
      break;
    case Format::kProtoCompact:
      r = EncodeProtoText(g, true, w);
      break;
  }
  // An encoder's failure returns before the flush, so bytes still buffered are not sent, though
  // earlier chunks may already be in the sink.
  if (!r) return r;
  w.Flush();
  if (!w.ok()) return w.failure();
  return {};
}

std::string EncodeToString(const Gathered& g, Format format) {
  std::string out;
  StringSink sink(out);
  (void)Encode(g, format, sink);
  return out;
}

}  // namespace quorvane::exposition
