/*
 * Turns command-line words into stored values or into an Outcome that ends the process.
 * Declarations fill a deque of options; Parse pulls words through WordReader and collects Given
 * entries that point into that deque. Storage places stay untouched until the last word is read.
 * Then help options are answered, given values are assigned, and the other options take their
 * defaults. Only --completion-bash is answered while words are still being read.
 */
#include "cli/application.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/failure.h"
#include "common/file.h"
#include "common/number.h"
#include "common/text.h"

namespace quorvane::cli {
namespace {

// One occurrence of an option on the command line, before conversion.
struct Given {
  Option* option;
  std::optional<std::string> value;
  // False only for "--no-name". Such an entry still counts as an occurrence, so "--x --no-x" is
  // refused as a repeat.
  bool on = true;
};

// The lines of an arguments file: each line one word, "#" lines left out, a
// trailing "\r" dropped so files written on Windows read the same.
Result<std::vector<std::string>> ReadArgumentsFile(const std::string& path) {
  FileStep failed_at{};
  auto read =
      ReadWholeFile(path, std::numeric_limits<std::size_t>::max(), &failed_at);
  if (!read) {
    if (failed_at == FileStep::kOpen) {
      return Failure(fmt::format("failed to open arguments file {}: {}",
                                 Quote(path), read.error().Text()));
    }
    return Failure(fmt::format("failed to read arguments from {}: {}",
                               Quote(path), read.error().Text()));
  }
  const std::string& content = *read;

  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no word, because start then equals the size. An empty line elsewhere does
  // yield an empty word.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('#')) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Hands out the words of the command line one by one, replacing an "@file" word
// by the file's lines. Words that came from a file are not expanded again: a
// file that names itself would otherwise never end.
class WordReader {
 public:
  explicit WordReader(std::span<const std::string> args) {
    for (const auto& a : args) words_.push_back({a, false});
  }

  // False at the end of the words.
  Result<bool> Next(std::string& word) {
    while (!words_.empty()) {
      Word w = std::move(words_.front());
      words_.pop_front();
      if (ended_ || w.from_file || !w.text.starts_with('@')) {
        word = std::move(w.text);
        return true;
      }
      if (w.text.size() == 1)
        return Failure("expected @ file to expand arguments from");
      auto lines = ReadArgumentsFile(w.text.substr(1));
      if (!lines) return lines.error();
      // Pushed last line first, so the file's first line ends up at the front and the words keep
      // their order ahead of what followed the "@file" word.
      for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
        words_.push_front({std::move(*it), true});
      }
    }
    return false;
  }

  // From here on a leading "@" is plain text and no file is opened for it.
  void EndOptions() { ended_ = true; }

  // What is left, as written.
  std::vector<std::string> Rest() {
    // Words still waiting are not expanded, so completion opens no file named among them. The
    // reader is empty afterwards.
    std::vector<std::string> out;
    for (auto& w : words_) out.push_back(std::move(w.text));
    words_.clear();
    return out;
  }

 private:
  struct Word {
    std::string text;
    bool from_file;
  };
  std::deque<Word> words_;
  bool ended_ = false;
};

// The first character of `s` (a whole UTF-8 sequence), for messages.
std::string FirstChar(std::string_view s) {
  if (s.empty()) return {};
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the length: 0xC3 masked with 0xE0 is 0xC0, so 2 bytes. A
  // sequence cut short by the end of the text is returned as far as it goes.
  size_t len = (c & 0xE0) == 0xC0   ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 1;
  return std::string(s.substr(0, std::min(len, s.size())));
}

Result<int64_t> ConvertInteger(const std::string& text) {
  auto d = ParseFloat(text);
  if (!d) return d.error();
  // Drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
  double t = std::trunc(*d);
  // Outside int64 the cast is undefined; refuse instead of storing garbage.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    // NaN ends here too, since its comparisons are false and the test is negated. The upper bound
    // is excluded because 2^63 does not fit in int64.
    return Failure(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  return static_cast<int64_t>(t);
}

}  // namespace

// Conversion comes before the store, so a text that fails leaves the storage place as it was. An
// option without a storage place, such as help, holds monostate; get_if then gives null and
// nothing is written.
Result<void> Option::Assign(bool on, const std::string& text) {
  const Target& target = target_;
  switch (kind_) {
    case ValueKind::kFlag:
      if (auto p = std::get_if<bool*>(&target)) **p = on;
      return {};
    case ValueKind::kText:
      if (auto p = std::get_if<std::string*>(&target)) **p = text;
      return {};
    case ValueKind::kDuration: {
      auto d = ParseDuration(text);
      if (!d) return d.error();
      if (auto p = std::get_if<quorvane::Duration*>(&target)) **p = *d;
      return {};
    }
    case ValueKind::kInteger: {
      auto n = ConvertInteger(text);
      if (!n) return n.error();
      if (auto p = std::get_if<int64_t*>(&target)) **p = *n;
      return {};
    }
  }
  return {};
}

Option& Option::Short(char letter) {
  const Option* other = app_->FindShort(letter);
  if (other != nullptr && other != this) {
    throw std::logic_error(
        fmt::format("short flag -{} declared twice", letter));
  }
  short_ = letter;
  return *this;
}

Option& Option::Default(std::string text) {
  default_ = std::move(text);
  return *this;
}

Option& Option::Hidden() {
  hidden_ = true;
  return *this;
}

// Kind and pointer type are set together here and in the three methods below. Assign looks only
// for the pointer type that belongs to the kind, so a mismatch would silently store nothing.
void Option::Bool(bool* target) {
  kind_ = ValueKind::kFlag;
  target_ = target;
  *target = false;
}

void Option::String(std::string* target) {
  kind_ = ValueKind::kText;
  target_ = target;
  target->clear();
}

void Option::Duration(quorvane::Duration* target) {
  kind_ = ValueKind::kDuration;
  target_ = target;
  *target = quorvane::Duration(0);
}

void Option::Int64(int64_t* target) {
  kind_ = ValueKind::kInteger;
  target_ = target;
  *target = 0;
}

Application::Application(std::string name) : name_(std::move(name)) {
  help_ = &Flag(
      "help",
      "Show context-sensitive help (also try --help-long and --help-man).");
  help_->action_ = Action::kHelp;
  const std::pair<const char*, const char*> hidden[] = {
      {"help-long", "Show the help with every option, hidden ones included."},
      {"help-man", "Print a manual page in troff form."},
      {"completion-bash", "Print the completions of the words that follow."},
      {"completion-script-bash", "Print a bash completion script."},
      {"completion-script-zsh", "Print a ZSH completion script."},
  };
  // Entry i belongs to name i in the list above, so both lists must change together.
  const Action actions[] = {
      Action::kHelpLong, Action::kHelpMan, Action::kCompletionBash,
      Action::kCompletionScriptBash, Action::kCompletionScriptZsh};
  for (size_t i = 0; i < std::size(hidden); ++i) {
    Flag(hidden[i].first, hidden[i].second).Hidden().action_ = actions[i];
  }
}

Option& Application::Flag(std::string long_name, std::string help) {
  if (FindLong(long_name) != nullptr) {
    throw std::logic_error("flag --" + long_name + " declared twice");
  }
  options_.push_back(Option(this, std::move(long_name), std::move(help)));
  return options_.back();
}

const Option* Application::FindLong(std::string_view name) const {
  return const_cast<Application*>(this)->LongOption(name);
}

Option* Application::LongOption(std::string_view name) {
  for (auto& o : options_) {
    if (o.name_ == name) return &o;
  }
  return nullptr;
}

Option* Application::ShortOption(char letter) {
  // Zero marks an option without a short form; a NUL character in a word would otherwise match the
  // first of them.
  if (letter == 0) return nullptr;
  for (auto& o : options_) {
    if (o.short_ == letter) return &o;
  }
  return nullptr;
}

const Option* Application::FindShort(char letter) const {
  return const_cast<Application*>(this)->ShortOption(letter);
}

// The first problem ends the parse with status 1. If a conversion fails, values assigned before it
// stay stored, so read the storage places only when exit is false.
Outcome Application::Parse(std::span<const std::string> args, int width) {
  auto refuse = [&](std::string_view message) {
    return Outcome{true, 1, "",
                   fmt::format("{}: error: {}, try --help\n", name_, message)};
  };

  WordReader reader(args);
  std::vector<Given> given;
  bool ended = false;
  while (true) {
    std::string word;
    auto more = reader.Next(word);
    if (!more) return refuse(more.error().Text());
    if (!*more) break;

    // There are no positional arguments, so whatever follows "--" is refused, a second "--"
    // included.
    if (ended) return refuse("unexpected " + word);
    if (word == "--") {
      reader.EndOptions();
      ended = true;
      continue;
    }

    if (word.starts_with("--")) {
      std::string_view body = std::string_view(word).substr(2);
      size_t eq = body.find('=');
      // Splits at the first "=": "--a=b=c" gives name "a" and value "b=c". "--a=" gives an empty
      // value, which differs from no value at all.
      std::string name(body.substr(0, eq));
      std::optional<std::string> value;
      if (eq != std::string_view::npos)
        value = std::string(body.substr(eq + 1));

      // Answered at once, because the words that follow are an unfinished command line that normal
      // parsing could refuse.
      if (name == "completion-bash" && !value) {
        auto rest = reader.Rest();
        return Outcome{true, 0, Completions(rest), ""};
      }
      Option* opt = LongOption(name);
      bool on = true;
      // Tried only when the full name is unknown, so an option whose own name starts with "no-"
      // wins. Options that take a value cannot be negated and stay unknown in this form.
      if (opt == nullptr && name.starts_with("no-")) {
        Option* negated = LongOption(std::string_view(name).substr(3));
        if (negated != nullptr && !negated->TakesValue()) {
          opt = negated;
          on = false;
        }
      }
      if (opt == nullptr) return refuse("unknown long flag '--" + name + "'");
      if (!opt->TakesValue()) {
        if (value) return refuse("unexpected " + *value);
        given.push_back({opt, std::nullopt, on});
        continue;
      }
      if (!value) {
        std::string next;
        auto more = reader.Next(next);
        if (!more) return refuse(more.error().Text());
        // A value starting with "-" has to be attached, as in "--name=-5". The next word comes
        // through the reader, so "@file" here supplies the file's first line as the value and the
        // other lines as further words.
        if (!*more || next.starts_with('-')) {
          return refuse("expected argument for flag '--" + name + "'");
        }
        value = std::move(next);
      }
      given.push_back({opt, std::move(value), true});
      continue;
    }

    if (word.size() > 1 && word[0] == '-') {
      size_t pos = 1;
      // With a flag a and a value option c, both "-acx" and "-ac x" turn a on and set c to "x". An
      // "=" is not stripped: "-c=x" gives "=x".
      while (pos < word.size()) {
        Option* opt = ShortOption(word[pos]);
        if (opt == nullptr) {
          return refuse("unknown short flag '-" +
                        FirstChar(std::string_view(word).substr(pos)) + "'");
        }
        if (!opt->TakesValue()) {
          given.push_back({opt, std::nullopt, true});
          ++pos;
          continue;
        }
        std::string rest = word.substr(pos + 1);
        if (rest.empty()) {
          auto more = reader.Next(rest);
          if (!more) return refuse(more.error().Text());
          if (!*more || rest.starts_with('-')) {
            return refuse(
                fmt::format("expected argument for flag '-{}'", word[pos]));
          }
        }
        given.push_back({opt, std::move(rest), true});
        // The remaining letters were the value, not more options.
        break;
      }
      continue;
    }

    return refuse("unexpected " + word);
  }

  // Every word read cleanly: the help options win over whatever a value holds.
  for (const auto& g : given) {
    // "--no-help" asks for nothing.
    if (!g.on) continue;
    switch (g.option->action_) {
      case Action::kNone:
      case Action::kCompletionBash:
        break;
      case Action::kHelp:
        // Plain help goes to standard error, while the texts below go to standard output, where a
        // script can capture them.
        return Outcome{true, 0, "", Help(width)};
      case Action::kHelpLong:
        return Outcome{true, 0, LongHelp(width), ""};
      case Action::kHelpMan:
        return Outcome{true, 0, ManPage(), ""};
      case Action::kCompletionScriptBash:
        return Outcome{true, 0, CompletionScriptBash(), ""};
      case Action::kCompletionScriptZsh:
        return Outcome{true, 0, CompletionScriptZsh(), ""};
    }
  }

  std::set<const Option*> seen;
  for (const auto& g : given) {
    // Compares options, not spellings, so a short and a long form of the same option also count as
    // a repeat.
    if (!seen.insert(g.option).second) {
      return refuse(
          fmt::format("flag '{}' cannot be repeated", g.option->name_));
    }
    auto stored = g.option->Assign(g.on, g.value.value_or(""));
    if (!stored) return refuse(stored.error().Text());
  }
  for (auto& o : options_) {
    if (seen.contains(&o)) continue;
    std::string text = o.default_.value_or("");
    // Only the exact default "true" turns a flag on; another text or no default leaves it off.
    bool on = o.kind_ == ValueKind::kFlag && text == "true";
    // A duration or integer option without a default starts at zero.
    if (!o.default_ &&
        (o.kind_ == ValueKind::kDuration || o.kind_ == ValueKind::kInteger)) {
      text = "0";
    }
    // A default that does not convert is refused here, and only when the option was not given.
    auto stored = o.Assign(on, text);
    if (!stored) return refuse(stored.error().Text());
  }
  return Outcome{};
}

}  // namespace quorvane::cli
