/*
 * Turns za-anpr-pkg's command line into calls to the installer operations. pkg_main answers a lone
 * --help or --version itself. Otherwise parse checks the command and its options into an Arguments
 * value, and run lower-cases the single name and chooses between the package and a runtime. A
 * UsageError ends the program with the usage text and exit code 2. Any other std::exception prints
 * "ERROR:" with its message and exits with 1.
 */
#include "installer/pkg_command.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "common/release.h"
#include "common/runtime_store.h"
#include "common/text_format.h"
#include "common/version.h"
#include "installer/feed.h"
#include "installer/operations.h"

namespace zantrel::installer {

namespace fs = std::filesystem;

namespace {

// Printed above every usage error, and above the help text.
constexpr const char* kUsage =
    "usage: za-anpr-pkg install [--upgrade] [--force-reinstall] [--prefix DIR] [--max-unpacked-bytes N] NAME\n"
    "       za-anpr-pkg uninstall [-y] NAME\n"
    "       za-anpr-pkg list [--prefix DIR]\n"
    "       za-anpr-pkg --version\n";

constexpr const char* kHelp =
    "Installs and upgrades Zantrel ANPR and its ONNX Runtime variants.\n"
    "\n"
    "  install --upgrade zantrel-anpr   install the newest release of ZANTREL_RELEASE_FEED\n"
    "                                   into the prefix (default ~/.zantrel/pkg)\n"
    "  install [--force-reinstall] onnxruntime|onnxruntime-gpu\n"
    "                                   install a runtime into ~/.zantrel/runtimes and use it\n"
    "                                   (from npm, or from ZANTREL_RUNTIME_FEED when set)\n"
    "  install --max-unpacked-bytes N   unpack at most N bytes from an archive (default: 10 times\n"
    "                                   the archive, at most 2 GiB; never more than the free space)\n"
    "  uninstall onnxruntime|onnxruntime-gpu -y\n"
    "                                   remove a runtime; the bundled one is used again\n"
    "  list                             installed package and runtimes, one per line\n"
    "                                   (a note on standard error when there is none)\n";

// Does not derive from std::exception, so pkg_main catches it apart from installer failures and
// exits with 2.
struct UsageError {
  std::string text;
};

struct Arguments {
  std::string command;
  std::vector<std::string> names;
  bool upgrade = false;
  bool force = false;
  bool yes = false;
  std::optional<fs::path> prefix;
  std::uint64_t max_unpacked_bytes = 0;  // 0: the default bound
};

// The value of an option given as "--name VALUE" or "--name=VALUE".
std::string option_value(const std::vector<std::string>& args, size_t& i, const std::string& name,
                         const std::string& missing) {
  // With "--prefix DIR", the next argument is consumed by advancing i. With "--prefix=DIR", the
  // text after the '=' is taken. Either way an empty value, such as "--prefix=", is reported as
  // missing.
  const std::string& arg = args[i];
  std::string value;
  if (arg == name) {
    if (i + 1 >= args.size()) throw UsageError{missing};
    value = args[++i];
  } else {
    value = arg.substr(name.size() + 1);
  }
  if (value.empty()) throw UsageError{missing};
  return value;
}

// Each option is accepted only for the commands it belongs to. For example, --prefix after
// uninstall falls through to the unknown-option error.
Arguments parse(const std::vector<std::string>& args) {
  Arguments a;
  if (args.empty()) throw UsageError{"a command is required"};
  a.command = args[0];
  if (a.command != "install" && a.command != "uninstall" && a.command != "list")
    throw UsageError{"unknown command '" + a.command + "'"};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool install = a.command == "install";
    if (install && (arg == "--upgrade" || arg == "-U")) {
      a.upgrade = true;
    } else if (install && arg == "--force-reinstall") {
      a.force = true;
    } else if (a.command == "uninstall" && (arg == "-y" || arg == "--yes")) {
      a.yes = true;
    } else if (a.command != "uninstall" && (arg == "--prefix" || arg.rfind("--prefix=", 0) == 0)) {
      // Made absolute against the working directory at parse time.
      a.prefix = fs::absolute(option_value(args, i, "--prefix", "--prefix needs a folder"));
    } else if (install && (arg == "--max-unpacked-bytes" || arg.rfind("--max-unpacked-bytes=", 0) == 0)) {
      const std::string value = option_value(args, i, "--max-unpacked-bytes", "--max-unpacked-bytes needs a number");
      const auto bytes = parse_int(value);
      // Values of 0 or below are refused, so 0 cannot be given to mean the default bound; leaving
      // the option out does that.
      if (!bytes || *bytes < 1)
        throw UsageError{"--max-unpacked-bytes needs a whole number of bytes above 0, not '" +
                         escape_controls(value, 64) + "'"};
      a.max_unpacked_bytes = static_cast<std::uint64_t>(*bytes);
    } else if (!arg.empty() && arg.front() == '-') {
      throw UsageError{"unknown option '" + arg + "' for " + a.command};
    } else {
      a.names.push_back(arg);
    }
  }
  if (a.command == "list" && !a.names.empty()) throw UsageError{"list takes no names"};
  // install and uninstall need exactly one name, so "install onnxruntime onnxruntime-gpu" is
  // refused.
  if (a.command != "list" && a.names.size() != 1) throw UsageError{a.command + " takes one NAME"};
  return a;
}

// Names are compared in lower case, as package installers do.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// DirectML is checked first so that it gets its own explanation instead of the generic
// unknown-package message.
void check_runtime_name(const std::string& name) {
  if (name == "onnxruntime-directml")
    throw InstallError(
        "no DirectML runtime exists for Linux: onnxruntime-directml is Windows-only (use onnxruntime-gpu or "
        "onnxruntime)");
  if (!find_runtime_source(name))
    throw InstallError("unknown package '" + name + "' (known: zantrel-anpr, onnxruntime, onnxruntime-gpu)");
}

int run(const Arguments& a) {
  // --prefix applies to install and list; uninstall always uses the default prefix.
  const fs::path prefix = a.prefix ? *a.prefix : release::default_prefix();
  if (a.command == "list") {
    const std::vector<std::string> lines = list_installed(prefix);
    for (const auto& line : lines) print_line(line);
    // Said on standard error: standard output stays one line per installed item.
    if (lines.empty())
      print_error_line("Nothing is installed: no " + std::string(kPackageName) + " release in " + prefix.string() +
                       " and no runtime in " + runtime_store::store_dir().string());
    return 0;
  }
  // The name is lower-cased first, so "Zantrel-ANPR" selects the package.
  const std::string name = lower(a.names.front());
  if (a.command == "install") {
    if (name == kPackageName) {
      install_package(prefix, a.upgrade, a.force, a.max_unpacked_bytes);
    } else {
      check_runtime_name(name);
      install_runtime(name, a.force, a.max_unpacked_bytes);
    }
    return 0;
  }
  if (name == kPackageName)
    throw InstallError("zantrel-anpr is not removed by za-anpr-pkg (delete its prefix folder instead)");
  check_runtime_name(name);
  // The result is ignored: uninstalling something not installed only warns and still exits with 0.
  uninstall_runtime(name);
  return 0;
}

}  // namespace

int pkg_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // --help and --version are recognised only alone; with other arguments they reach parse as
  // unknown commands.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    print_line(std::string("za-anpr-pkg ") + package_version());
    return 0;
  }
  try {
    return run(parse(args));
  } catch (const UsageError& e) {
    std::cerr << kUsage << "za-anpr-pkg: error: " << e.text << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zantrel::installer
