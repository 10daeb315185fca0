#pragma once
// The command-line parser: options declared once at process start, one parse of
// the words after the program path, and a result that says whether the process
// goes on or ends (with what to print and which exit status). Parsing never
// ends the process itself; ParseOrExit (cli/terminal.h) does that for main.
//
// Words are read left to right: "--" ends the options, "--name[=value]" and
// "--no-name" for flags, "-x" short forms (flag letters combine, "-c/path"
// gives a value), "@file" expands to the file's lines. Values are converted
// after the whole line is read; options not given take their defaults,
// converted the same way.
//
// The parser adds help (-h is given by whoever owns it) and the hidden options
// help-long, help-man, completion-bash, completion-script-bash and
// completion-script-zsh.
//
// Ownership: the Application owns its options; the storage places handed to
// Bool/String/Duration/Int64 belong to the caller and must outlive Parse.
// Thread-compatible: declare and parse on one thread, before others read
// values.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/failure.h"

namespace quorvane::cli {

enum class ValueKind { kFlag, kText, kDuration, kInteger };

// What an option does besides storing a value.
enum class Action {
  kNone,
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
};

class Option {
 public:
  // Declaration steps, chained:
  // app.Flag(...).Short('c').Default("x").String(&v). A duplicate short form is
  // a programming error and throws std::logic_error.
  Option& Short(char letter);
  Option& Default(std::string text);
  Option& Hidden();
  // The storage place is reset to empty / off / zero at once, so a read before
  // Parse sees that, never garbage.
  void Bool(bool* target);
  void String(std::string* target);
  void Duration(quorvane::Duration* target);
  void Int64(int64_t* target);

  const std::string& Name() const { return name_; }
  const std::string& HelpText() const { return help_; }
  char ShortName() const { return short_; }
  const std::optional<std::string>& DefaultText() const { return default_; }
  bool IsHidden() const { return hidden_; }
  ValueKind Kind() const { return kind_; }
  Action GetAction() const { return action_; }
  bool TakesValue() const { return kind_ != ValueKind::kFlag; }

 private:
  friend class Application;
  using Target = std::variant<std::monostate, bool*, std::string*,
                              quorvane::Duration*, int64_t*>;

  // Converts `text` (or takes `on`, for a flag) into the storage place.
  Result<void> Assign(bool on, const std::string& text);

  Option(class Application* app, std::string name, std::string help)
      : app_(app), name_(std::move(name)), help_(std::move(help)) {}

  class Application* app_;
  std::string name_;
  std::string help_;
  char short_ = 0;
  std::optional<std::string> default_;
  bool hidden_ = false;
  ValueKind kind_ = ValueKind::kFlag;
  Action action_ = Action::kNone;
  Target target_;
};

// The result of a parse. With exit false the values are stored and the program
// goes on; with exit true the caller writes `out` to standard output and `err`
// to standard error and ends the process with `status`.
struct Outcome {
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
};

class Application {
 public:
  // `name` is the program's name as shown in help and refusals.
  explicit Application(std::string name);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }

  // Declares an option; a duplicate long name throws std::logic_error.
  Option& Flag(std::string long_name, std::string help);
  // The parser's own help option, to give it a short form.
  Option& HelpFlag() { return *help_; }

  // Every option in registration order, the parser's own included.
  const std::deque<Option>& Options() const { return options_; }
  const Option* FindLong(std::string_view name) const;
  const Option* FindShort(char letter) const;

  // `args` are the words after the program path; `width` is the output width
  // for help texts (OutputWidth() for a real process).
  Outcome Parse(std::span<const std::string> args, int width);

  // The texts the help options print, as Parse would print them.
  std::string Help(int width) const;
  std::string LongHelp(int width) const;
  std::string ManPage() const;
  std::string CompletionScriptBash() const;
  std::string CompletionScriptZsh() const;
  // One completion per line for the words typed so far, the last being the word
  // under the cursor (possibly empty).
  std::string Completions(std::span<const std::string> words) const;

 private:
  Option* LongOption(std::string_view name);
  Option* ShortOption(char letter);

  std::string name_;
  std::deque<Option>
      options_;  // deque: references stay valid as options are added
  Option* help_;
};

}  // namespace quorvane::cli
