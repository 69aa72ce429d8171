/*
 * Parses command-line words into a Namespace of Value variants. A Parser holds declared Arguments
 * and named subparsers; parse_into reads the words once, fills the Namespace, and hands the
 * remaining words to the chosen subparser. Usage errors and early exits leave as exceptions:
 * UsageError carries the parser whose usage is printed, EarlyExit the status after help or version
 * text. parse turns both into a ParseExit. find_option reports a prefix match of --help or
 * --version by throwing a std::string, which parse_into catches. The Namespace accessors fall back
 * when a dest is absent or holds another alternative.
 */
#include "cli/argparse.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "common/ascii.h"
#include "common/strings.h"
#include "common/text_format.h"

namespace zantrel::cli {

namespace {

// Thrown only by fail. parser is the parser whose usage and prog open the error text, which is the
// subparser for an error in a subcommand's words.
struct UsageError {
  const Parser* parser;
  std::string message;
};
// Thrown after help or version text has been written; status becomes the ParseExit status.
struct EarlyExit {
  int status;
};

bool looks_negative_number(const std::string& s) {
  // Matches "-5", "-.5" and "-1.25", but not "-5." or "-1e3"; those are judged by optional_like
  // like any other dash word.
  static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(s, re);
}


std::string quoted_choices(const std::vector<std::string>& choices) {
  std::vector<std::string> q;
  for (const auto& c : choices) q.push_back("'" + c + "'");
  return join(q, ", ");
}

// Help text starts at column 24, and usage lines wrap at 78 columns.
constexpr size_t kHelpColumn = 24;
constexpr size_t kWidth = 78;

// Example: with indent 2, "  -v, --verbose" is 15 wide and 15 + 2 <= 24, so it is padded to 24 and
// the help follows on the same line. A 23-wide head fails the test, so the help goes on the next
// line at column 24. The + 2 keeps at least two spaces before the help.
void help_line(std::ostringstream& o, const std::string& invocation, const std::string& help, size_t indent = 2) {
  const std::string head = std::string(indent, ' ') + invocation;
  if (help.empty()) {
    o << head << "\n";
  } else if (head.size() + 2 <= kHelpColumn) {
    o << head << std::string(kHelpColumn - head.size(), ' ') << help << "\n";
  } else {
    o << head << "\n" << std::string(kHelpColumn, ' ') << help << "\n";
  }
}

}  // namespace

// ---- Namespace ----

bool Namespace::is_none(const std::string& dest) const {
  // A dest never set and a dest set to monostate both count as none.
  auto it = values_.find(dest);
  return it == values_.end() || std::holds_alternative<std::monostate>(it->second);
}

const Value& Namespace::get(const std::string& dest) const {
  // Lets get return a reference even for a dest never set.
  static const Value none;
  auto it = values_.find(dest);
  return it == values_.end() ? none : it->second;
}

std::string Namespace::str(const std::string& dest, const std::string& fallback) const {
  const Value& v = get(dest);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

std::optional<long long> Namespace::integer(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* i = std::get_if<long long>(&v)) return *i;
  return std::nullopt;
}

double Namespace::number(const std::string& dest, double fallback) const {
  const Value& v = get(dest);
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Integer values widen, so an integer argument can also be read with number(). integer() does
  // not narrow a double.
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  return fallback;
}

bool Namespace::flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

std::vector<std::string> Namespace::list(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  // A single string is wrapped, so a dest filled by a plain option still reads as a one-item list.
  if (auto* s = std::get_if<std::string>(&v)) return {*s};
  return {};
}

// ---- Parser ----

Parser::Parser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}

Argument& Parser::add_argument(Argument a) {
  // A flag with no stated default gets false, so before any word is read its dest holds a bool
  // rather than none.
  if (a.kind == Kind::Flag && std::holds_alternative<std::monostate>(a.default_value)) a.default_value = false;
  arguments_.push_back(std::move(a));
  return arguments_.back();
}

void Parser::add_version(std::string text) { version_ = std::move(text); }

void Parser::add_subparsers(std::string dest, std::string help) {
  sub_dest_ = std::move(dest);
  sub_help_ = std::move(help);
}

Parser& Parser::add_parser(const std::string& name, const std::string& help, bool has_help,
                           const std::string& description, const std::string& epilog) {
  // A subparser's prog is this prog plus the name, so its usage reads "usage: prog name ...". It
  // takes no arguments or version text from this parser.
  subs_.push_back(Sub{name, help, has_help, std::make_unique<Parser>(prog_ + " " + name, description, epilog)});
  return *subs_.back().parser;
}

// Every usage error leaves through this throw; parse catches it.
void Parser::fail(const std::string& message) const { throw UsageError{this, message}; }

std::string Parser::metavar(const Argument& a) const {
  // Example: dest "out" with flag --out shows as OUT, a positional dest "input" as input, and
  // choices a and b as {a,b}.
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  return a.flags.empty() ? a.dest : ascii_upper(a.dest);
}

std::string Parser::invocation(const Argument& a) const {
  if (a.flags.empty()) return metavar(a);
  if (a.kind == Kind::Flag) return join(a.flags, ", ");
  std::vector<std::string> parts;
  for (const auto& f : a.flags) parts.push_back(f + " " + metavar(a));
  return join(parts, ", ");
}

const Argument* Parser::find_option(const std::string& flag) const {
  // Exact flags are checked first, so --out stays usable when --output also exists.
  for (const auto& a : arguments_)
    if (std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end()) return &a;
  // Single-dash words are never matched by prefix.
  if (flag.rfind("--", 0) != 0) return nullptr;
  // Unique prefixes of long options are accepted.
  std::vector<std::pair<const Argument*, std::string>> matches;
  for (const auto& a : arguments_)
    for (const auto& f : a.flags)
      if (f.rfind("--", 0) == 0 && f.rfind(flag, 0) == 0) matches.emplace_back(&a, f);
  // The built-ins join the prefix search, so "--he" means --help, while "--h" is ambiguous when a
  // "--host" is declared.
  if (version_ && std::string("--version").rfind(flag, 0) == 0) matches.emplace_back(nullptr, "--version");
  if (std::string("--help").rfind(flag, 0) == 0) matches.emplace_back(nullptr, "--help");
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : matches) names.push_back(m.second);
    fail("ambiguous option: " + flag + " could match " + join(names, ", "));
  }
  if (matches.size() == 1) {
    // A built-in has no Argument, so its full name is thrown; parse_into catches the string and
    // handles it as the built-in.
    if (!matches[0].first) throw std::string(matches[0].second);  // --help / --version by prefix
    return matches[0].first;
  }
  return nullptr;
}

// Exact names only, no prefixes. -h is always known, --version only after add_version.
bool Parser::known_exact(const std::string& flag) const {
  if (flag == "-h" || flag == "--help" || (version_ && flag == "--version")) return true;
  for (const auto& a : arguments_)
    if (std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end()) return true;
  return false;
}

// Whether a word is an option (known or not) rather than a value: "-" and
// "--" are not; negative numbers are values; a word with a blank is a value
// unless it starts with a known option.
bool Parser::optional_like(const std::string& s) const {
  // Examples: "-x" with no such flag still counts as an option and later goes to extras. "-3" is a
  // value unless "-3" is itself a flag. "--name=a b" is an option because the part before '=' is
  // known. "-a b" with no -a is a value.
  if (s.size() < 2 || s[0] != '-' || s == "--") return false;
  if (known_exact(s)) return true;
  const std::string head = s.substr(0, s.find('='));
  if (known_exact(head)) return true;
  if (s[1] == '-') {
    auto prefixes = [&](const std::string& f) { return f.rfind(head, 0) == 0; };
    if (prefixes("--help") || (version_ && prefixes("--version"))) return true;
    for (const auto& a : arguments_)
      if (std::any_of(a.flags.begin(), a.flags.end(), prefixes)) return true;
  } else if (known_exact(s.substr(0, 2))) {
    return true;
  }
  if (looks_negative_number(s)) return false;
  return s.find(' ') == std::string::npos;
}

Value Parser::convert(const Argument& a, const std::string& text) const {
  const std::string name = a.flags.empty() ? a.dest : join(a.flags, "/");
  Value v;
  switch (a.kind) {
    case Kind::Integer: {
      auto i = parse_int(text);
      if (!i) fail("argument " + name + ": invalid int value: '" + text + "'");
      v = static_cast<long long>(*i);
      break;
    }
    case Kind::Number: {
      auto d = parse_float(text);
      if (!d) fail("argument " + name + ": invalid float value: '" + text + "'");
      v = *d;
      break;
    }
    default:
      v = text;
  }
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), text) == a.choices.end())
    fail("argument " + name + ": invalid choice: '" + text + "' (choose from " + quoted_choices(a.choices) + ")");
  return v;
}

void Parser::parse_into(const std::vector<std::string>& args, size_t pos, Namespace& ns, std::ostream& out,
                        std::vector<std::string>& extras) const {
  // Every dest starts at its default before any word is read. A subparser called later adds its
  // own defaults to the same Namespace. When no subcommand word appears, the subcommand dest stays
  // none and no error is raised.
  for (const auto& a : arguments_) ns.set(a.dest, a.default_value);
  if (!subs_.empty()) ns.set(sub_dest_, std::monostate{});

  std::vector<const Argument*> positionals;
  for (const auto& a : arguments_)
    if (a.flags.empty()) positionals.push_back(&a);
  size_t next_positional = 0;
  bool only_positionals = false;

  for (size_t i = pos; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", every word, even "-x", is positional.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && optional_like(arg)) {
      const bool single = arg[1] != '-';
      std::string flag = arg;
      std::optional<std::string> attached;
      const auto eq = arg.find('=');
      // Long options split at the first '=': "--out=a=b" gives --out the value "a=b".
      if (!single && eq != std::string::npos) {
        flag = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      } else if (single && eq != std::string::npos && known_exact(arg.substr(0, eq))) {
        flag = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      } else if (single && arg.size() > 2 && !known_exact(arg)) {
        flag = arg.substr(0, 2);
        attached = arg.substr(2);
      }
      // One word may hold several single-dash flags ("-df"); their actions
      // run once the whole word has been read.
      std::vector<const Argument*> flags_set;
      std::string special_pending;
      bool unknown = false;
      for (;;) {
        const Argument* opt = nullptr;
        std::string special;
        if (flag == "-h" || flag == "--help") {
          special = "--help";
        } else if (version_ && flag == "--version") {
          special = "--version";
        } else {
          try {
            opt = find_option(flag);
          } catch (const std::string& s) {
            special = s;
          }
        }
        // An unknown flag ends the word. The whole original word goes to extras, which parse
        // reports as unrecognized.
        if (!opt && special.empty()) {
          unknown = true;
          break;
        }
        // A flag taking a value consumes the attached rest, even after earlier letters of the same
        // word: "-dofile" sets -d and gives -o the value "file".
        if (opt && opt->kind != Kind::Flag) {
          const std::string name = join(opt->flags, "/");
          std::string value;
          if (attached) {
            value = *attached;
          } else {
            // The next word is refused when it is "--" or looks like an option, so "--num -5"
            // takes -5 but "--name -x" fails.
            if (i + 1 >= args.size() || args[i + 1] == "--" || optional_like(args[i + 1]))
              fail("argument " + name + ": expected one argument");
            value = args[++i];
          }
          // A later occurrence of the same option overwrites the earlier one.
          ns.set(opt->dest, convert(*opt, value));
          break;
        }
        const std::string name = opt ? join(opt->flags, "/") : special == "--help" ? "-h/--help" : "--version";
        if (opt)
          flags_set.push_back(opt);
        else if (special_pending.empty())
          special_pending = special;
        // A word with no rest ends here. With a rest, only a single-dash word whose next letter is
        // a known flag goes on. So "--verbose=1", or "-vq" when -q is unknown, fails as an ignored
        // explicit argument.
        if (!attached) break;
        const std::string next = attached->empty() ? "" : "-" + attached->substr(0, 1);
        if (!single || next.empty() || !known_exact(next))
          fail("argument " + name + ": ignored explicit argument '" + *attached + "'");
        flag = next;
        attached = attached->size() > 1 ? std::optional<std::string>(attached->substr(1)) : std::nullopt;
      }
      // Flags are set only after the whole word is read, and help or version wins after that:
      // "-vh" sets -v and then prints help. The help is this parser's, so "-h" after a subcommand
      // shows the subcommand's help.
      for (const Argument* f : flags_set) ns.set(f->dest, true);
      if (special_pending == "--help") {
        out << format_help();
        // Leaving here skips the required-argument check, so help works when required arguments
        // are absent.
        throw EarlyExit{0};
      }
      if (special_pending == "--version") {
        out << *version_ << "\n";
        throw EarlyExit{0};
      }
      if (unknown) extras.push_back(arg);
      continue;
    }

    // A positional word.
    if (next_positional < positionals.size()) {
      // Positionals are filled in declaration order, one word each, except a OneOrMore, which
      // takes a whole run.
      const Argument& p = *positionals[next_positional++];
      // The run ends at the first option-like word. A "--" inside it sets only_positionals for the
      // rest of the parse, after which even "-x" is collected.
      if (p.nargs == Nargs::OneOrMore) {
        std::vector<std::string> values{arg};
        // The first "--" inside the run of values only ends option parsing;
        // a later one is a value.
        while (i + 1 < args.size()) {
          const std::string& next = args[i + 1];
          if (!only_positionals && next == "--") {
            only_positionals = true;
            ++i;
            continue;
          }
          if (!only_positionals && optional_like(next)) break;
          values.push_back(args[++i]);
        }
        // convert runs only to check each word's type and choices; the stored list keeps the
        // strings.
        for (const auto& v : values) convert(p, v);
        ns.set(p.dest, values);
      } else {
        ns.set(p.dest, convert(p, arg));
      }
      continue;
    }
    // Once the positionals are filled, the next word must name a subcommand. The remaining words
    // go to its parser with the same Namespace and extras. The return skips this parser's own
    // required-option check.
    if (!subs_.empty()) {
      auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.name == arg; });
      if (it == subs_.end()) {
        std::vector<std::string> names;
        for (const auto& s : subs_) names.push_back(s.name);
        fail("argument " + sub_dest_ + ": invalid choice: '" + arg + "' (choose from " + quoted_choices(names) + ")");
      }
      ns.set(sub_dest_, it->name);
      it->parser->parse_into(args, i + 1, ns, out, extras);
      return;
    }
    extras.push_back(arg);
  }

  std::vector<std::string> missing;
  // Unfilled Optional positionals are not missing. Other positionals are named by dest, options by
  // their flags joined with '/'. A required option counts as missing only while is_none holds, so
  // one with a non-none default is never reported.
  for (size_t k = next_positional; k < positionals.size(); ++k)
    if (positionals[k]->nargs != Nargs::Optional) missing.push_back(positionals[k]->dest);
  for (const auto& a : arguments_)
    if (a.required && !a.flags.empty() && ns.is_none(a.dest)) missing.push_back(join(a.flags, "/"));
  if (!missing.empty()) fail("the following arguments are required: " + join(missing, ", "));
}

std::variant<Namespace, ParseExit> Parser::parse(const std::vector<std::string>& args, std::ostream& out,
                                                 std::ostream& err) const {
  Namespace ns;
  std::vector<std::string> extras;
  try {
    parse_into(args, 0, ns, out, extras);
    // Extras from this parser and from any subparser are reported together, only here.
    if (!extras.empty()) fail("unrecognized arguments: " + join(extras, " "));
  } catch (const EarlyExit& e) {
    return ParseExit{e.status};
  } catch (const UsageError& e) {
    // The usage and prog printed are those of the parser that failed, such as the subparser for an
    // error in its own words.
    err << e.parser->format_usage() << e.parser->prog_ << ": error: " << e.message << "\n";
    return ParseExit{2};
  }
  return ns;
}

// Example: "usage: prog [-h] [--version] [-o OUT] input [input ...] {run,list} ...", where
// required options lose their brackets.
std::string Parser::format_usage() const {
  std::vector<std::string> opt_parts{"[-h]"};
  if (version_) opt_parts.push_back("[--version]");
  std::vector<std::string> pos_parts;
  for (const auto& a : arguments_) {
    if (a.flags.empty()) {
      const std::string m = metavar(a);
      if (a.nargs == Nargs::OneOrMore)
        pos_parts.push_back(m + " [" + m + " ...]");
      else if (a.nargs == Nargs::Optional)
        pos_parts.push_back("[" + m + "]");
      else
        pos_parts.push_back(m);
    } else {
      std::string part = a.flags.front();
      if (a.kind != Kind::Flag) part += " " + metavar(a);
      opt_parts.push_back(a.required ? part : "[" + part + "]");
    }
  }
  if (!subs_.empty()) {
    std::vector<std::string> names;
    for (const auto& s : subs_) names.push_back(s.name);
    pos_parts.push_back("{" + join(names, ",") + "} ...");
  }
  const std::string head = "usage: " + prog_ + " ";
  std::string line = head;
  std::string out;
  bool first = true;
  auto flush_group = [&](const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      // A part wraps when it would push the line past kWidth, but each line takes at least one
      // part, so an over-long part stays where it is. Continuation lines are indented to the width
      // of "usage: prog ".
      if (!first && line.size() + 1 + p.size() > kWidth && line.size() > head.size()) {
        out += line + "\n";
        line = std::string(head.size(), ' ');
        first = true;
      }
      line += (first ? "" : " ") + p;
      first = false;
    }
  };
  flush_group(opt_parts);
  // Positionals start a new line when the whole usage does not fit on one.
  size_t total = head.size();
  for (const auto& p : opt_parts) total += p.size() + 1;
  for (const auto& p : pos_parts) total += p.size() + 1;
  // A non-empty out means the options already wrapped. Only then do the positionals start a fresh
  // line; otherwise they flow on after the options.
  if (total > kWidth && !pos_parts.empty() && out.size() > 0) {
    out += line + "\n";
    line = std::string(head.size(), ' ');
    first = true;
  }
  flush_group(pos_parts);
  out += line + "\n";
  return out;
}

std::string Parser::format_help() const {
  std::ostringstream o;
  o << format_usage();
  if (!description_.empty()) o << "\n" << description_ << "\n";

  std::vector<const Argument*> positionals, options;
  for (const auto& a : arguments_) (a.flags.empty() ? positionals : options).push_back(&a);
  if (!positionals.empty() || !subs_.empty()) {
    o << "\npositional arguments:\n";
    for (const auto* a : positionals) help_line(o, invocation(*a), a->help);
    if (!subs_.empty()) {
      std::vector<std::string> names;
      for (const auto& s : subs_) names.push_back(s.name);
      help_line(o, "{" + join(names, ",") + "}", sub_help_);
      // Subcommands with has_help false appear in the {a,b} entry but get no line of their own.
      for (const auto& s : subs_)
        if (s.has_help) help_line(o, s.name, s.help, 4);
    }
  }
  o << "\noptions:\n";
  help_line(o, "-h, --help", "show this help message and exit");
  if (version_) help_line(o, "--version", "show program's version number and exit");
  for (const auto* a : options) help_line(o, invocation(*a), a->help);
  if (!epilog_.empty()) o << "\n" << epilog_ << "\n";
  // Sections are one empty line apart, also where a description or epilog
  // begins or ends with an empty line of its own.
  std::string help = o.str();
  std::string out;
  out.reserve(help.size());
  // Each newline is dropped when out already ends with two, so "a\n\n\n\nb" becomes "a\n\nb".
  for (char c : help)
    if (c != '\n' || !out.ends_with("\n\n")) out += c;
  return out;
}

}  // namespace zantrel::cli
