#pragma once
// A small command-line parser with nested sub-commands, in the manner users
// of the tool know: usage errors go to standard error with status 2, help
// and version output to standard output with status 0.
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zantrel::cli {

// A parsed value: text, integer, number, flag, or a list of texts.
using Value = std::variant<std::monostate, std::string, long long, double, bool, std::vector<std::string>>;

// The parsed arguments: one entry per destination of the parsers that took
// part; destinations of sub-commands that were not chosen are absent.
class Namespace {
 public:
  bool has(const std::string& dest) const { return values_.count(dest) > 0; }
  bool is_none(const std::string& dest) const;
  const Value& get(const std::string& dest) const;
  std::string str(const std::string& dest, const std::string& fallback = "") const;
  std::optional<long long> integer(const std::string& dest) const;
  double number(const std::string& dest, double fallback = 0) const;
  bool flag(const std::string& dest) const;
  std::vector<std::string> list(const std::string& dest) const;
  void set(const std::string& dest, Value v) { values_[dest] = std::move(v); }
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

enum class Kind { Text, Integer, Number, Flag };
enum class Nargs { One, Optional, OneOrMore };

// Written with designated initialisers ({.flags = {"--json"}, .dest = "json",
// .help = ...}); every member has a default, so any of them may be left out.
struct Argument {
  std::vector<std::string> flags{};  // empty for a positional
  std::string dest{};
  Kind kind = Kind::Text;
  Nargs nargs = Nargs::One;
  Value default_value{};
  std::vector<std::string> choices{};
  std::string help{};
  bool required = false;  // options only; positionals with One/OneOrMore are required
};

// The outcome of a parse that ends the process: help, version or usage error.
struct ParseExit {
  int status;
};

class Parser {
 public:
  explicit Parser(std::string prog, std::string description = "", std::string epilog = "");

  Argument& add_argument(Argument a);
  void add_version(std::string text);
  // The sub-command group (one per parser).
  void add_subparsers(std::string dest, std::string help);
  Parser& add_parser(const std::string& name, const std::string& help = "", bool has_help = false,
                     const std::string& description = "", const std::string& epilog = "");

  // Parses args (without the program name). Writes help/version to out and
  // usage errors to err; returns the namespace, or the exit status when the
  // parse ends the process.
  std::variant<Namespace, ParseExit> parse(const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err) const;

  std::string format_help() const;
  std::string format_usage() const;

 private:
  struct Sub {
    std::string name, help;
    bool has_help;
    std::unique_ptr<Parser> parser;
  };

  [[noreturn]] void fail(const std::string& message) const;
  void parse_into(const std::vector<std::string>& args, size_t pos, Namespace& ns, std::ostream& out,
                  std::vector<std::string>& extras) const;
  const Argument* find_option(const std::string& flag) const;
  bool known_exact(const std::string& flag) const;
  bool optional_like(const std::string& word) const;
  Value convert(const Argument& a, const std::string& text) const;
  std::string metavar(const Argument& a) const;
  std::string invocation(const Argument& a) const;

  std::string prog_, description_, epilog_;
  std::vector<Argument> arguments_;
  std::optional<std::string> version_;
  std::string sub_dest_, sub_help_;
  std::vector<Sub> subs_;
};

}  // namespace zantrel::cli
