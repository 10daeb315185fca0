// The texts the help options print: the help listing, the long help, the manual
// page, the completion scripts and the completions themselves.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/application.h"
#include "common/text.h"

namespace quorvane::cli {
namespace {

constexpr size_t kIndent = 2;
constexpr size_t kPadding = 2;
// A first column this wide or wider puts its help text on the next line, so one
// long default does not push every other help text to the right.
constexpr size_t kMaxFirstColumn = 30;

// Greedy word wrap: as many words per line as fit in `width`; a word longer
// than the width gets a line of its own.
std::vector<std::string> Wrap(std::string_view text, long width) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    size_t start = i;
    while (i < text.size() &&
           !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    if (line.empty()) {
      line = word;
    } else if (static_cast<long>(line.size() + 1 + word.size()) <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "-c, --config=VALUE" or "    --insecure".
std::string FirstColumn(const Option& o) {
  std::string col = o.ShortName() != 0
                        ? fmt::format("-{}, --{}", o.ShortName(), o.Name())
                        : fmt::format("    --{}", o.Name());
  if (o.TakesValue()) {
    col += '=';
    if (!o.DefaultText()) {
      col += Upper(o.Name());
    } else if (o.Kind() == ValueKind::kText) {
      col += Quote(*o.DefaultText());
    } else {
      col += *o.DefaultText();
    }
  }
  return col;
}

std::string TwoColumns(const std::vector<const Option*>& options, int width) {
  size_t first = 0;
  std::vector<std::string> cols;
  for (const auto* o : options) {
    cols.push_back(FirstColumn(*o));
    if (cols.back().size() < kMaxFirstColumn)
      first = std::max(first, cols.back().size());
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(kIndent + first + kPadding, ' ');
  // In long: a width near INT_MIN must not wrap around.
  const long text_width =
      static_cast<long>(width) - static_cast<long>(kIndent + first + kPadding);

  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& col = cols[i];
    auto lines = Wrap(options[i]->HelpText(), text_width);
    out += indent;
    out += col;
    if (lines.empty()) {
      out += '\n';
      continue;
    }
    if (col.size() >= kMaxFirstColumn) {
      out += '\n';
      out += offset;
    } else {
      out.append(first - col.size() + kPadding, ' ');
    }
    for (size_t l = 0; l < lines.size(); ++l) {
      if (l > 0) out += offset;
      out += lines[l];
      out += '\n';
    }
  }
  return out;
}

std::string Listing(const Application& app, int width, bool hidden_too) {
  std::vector<const Option*> shown;
  for (const auto& o : app.Options()) {
    if (!o.IsHidden()) shown.push_back(&o);
  }
  // The parser's own hidden options after the program's.
  for (const auto& o : app.Options()) {
    if (hidden_too && o.IsHidden()) shown.push_back(&o);
  }
  std::string out = "usage: " + app.Name();
  if (!shown.empty()) out += " [<flags>]";
  out += '\n';
  if (!shown.empty()) {
    out += "\nFlags:\n";
    out += TwoColumns(shown, width);
  }
  return out;
}

// Text safe to put in a troff page: no request or escape can come from it.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '"':
        out += "\\(dq";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  // A leading "." would start a request.
  if (!out.empty() && out[0] == '.') out.insert(0, "\\&");
  return out;
}

// A shell function name made from the program name.
std::string Identifier(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

// The program name for a comment line: nothing there may end the line.
std::string CommentWord(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                c == '_' || c == '-' || c == '+';
    out += keep ? c : '_';
  }
  return out;
}

// Whether `word` is an option that waits for its value in the next word.
bool ExpectsValue(const Application& app, std::string_view word) {
  if (word.starts_with("--")) {
    if (word.find('=') != std::string_view::npos) return false;
    const Option* o = app.FindLong(word.substr(2));
    return o != nullptr && o->TakesValue();
  }
  if (word.size() < 2 || word[0] != '-') return false;
  for (size_t i = 1; i < word.size(); ++i) {
    const Option* o = app.FindShort(word[i]);
    if (o == nullptr) return false;
    if (o->TakesValue()) return i + 1 == word.size();
  }
  return false;
}

}  // namespace

std::string Application::Help(int width) const {
  return Listing(*this, width, false);
}

std::string Application::LongHelp(int width) const {
  return Listing(*this, width, true);
}

std::string Application::ManPage() const {
  std::string out;
  out += fmt::format(".TH \"{}\" \"1\" \"\" \"\" \"\"\n", Roff(Upper(name_)));
  out += ".SH \"NAME\"\n";
  out += Roff(name_) + "\n";
  out += ".SH \"SYNOPSIS\"\n";
  out += ".TP\n";
  out += fmt::format("\\fB{}\\fR [<flags>]\n", Roff(name_));
  out += ".SH \"OPTIONS\"\n";
  for (const auto& o : options_) {
    if (o.IsHidden()) continue;
    out += ".TP\n";
    out += "\\fB" + Roff(FirstColumn(o).substr(o.ShortName() != 0 ? 0 : 4)) +
           "\\fR\n";
    out += Roff(o.HelpText()) + "\n";
  }
  return out;
}

std::string Application::CompletionScriptBash() const {
  // Appended, not "_" + ...: GCC 12 at -O3 sees a false overlap (-Wrestrict)
  // in a literal prepended to a temporary.
  std::string fn = "_";
  fn += Identifier(name_);
  fn += "_bash_autocomplete";
  return fmt::format(
      "# bash completion for {name}\n"
      "{fn}() {{\n"
      "    local cur opts\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    opts=$(\"${{COMP_WORDS[0]}}\" --completion-bash "
      "\"${{COMP_WORDS[@]:1:COMP_CWORD}}\")\n"
      "    COMPREPLY=( $(compgen -W \"${{opts}}\" -- \"${{cur}}\") )\n"
      "    return 0\n"
      "}}\n"
      "complete -o default -F {fn} {quoted}\n",
      fmt::arg("name", CommentWord(name_)), fmt::arg("fn", fn),
      fmt::arg("quoted", ShellQuote(name_)));
}

std::string Application::CompletionScriptZsh() const {
  std::string fn = "_";
  fn += Identifier(name_);
  return fmt::format(
      "#compdef {comment}\n"
      "{fn}() {{\n"
      "    local -a opts\n"
      "    opts=(${{(f)\"$(\"${{words[1]}}\" --completion-bash "
      "\"${{(@)words[2,CURRENT]}}\")\"}})\n"
      "    compadd -- \"${{opts[@]}}\"\n"
      "}}\n"
      "if [[ \"${{funcstack[1]}}\" == \"{fn}\" ]]; then\n"
      "    {fn} \"$@\"\n"
      "else\n"
      "    compdef {fn} {quoted}\n"
      "fi\n",
      fmt::arg("comment", CommentWord(name_)), fmt::arg("fn", fn),
      fmt::arg("quoted", ShellQuote(name_)));
}

std::string Application::Completions(std::span<const std::string> words) const {
  std::string current = words.empty() ? "" : words.back();
  if (words.size() >= 2 && ExpectsValue(*this, words[words.size() - 2]) &&
      !current.starts_with('-')) {
    return "";  // a free-text value: nothing to offer
  }
  if (!current.empty() && !current.starts_with('-')) return "";  // no arguments
  std::string out;
  for (const auto& o : options_) {
    if (o.IsHidden()) continue;
    std::string candidate = "--" + o.Name();
    if (candidate.starts_with(current)) out += candidate + "\n";
  }
  return out;
}

}  // namespace quorvane::cli
