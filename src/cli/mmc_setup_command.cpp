/*
 * Walks the on-device vehicle-attribute set-up in a fixed order. It reports the built-in model-hub
 * client, then fetches or locates the two model files, then finds or installs llama-server, and
 * ends with a ready or not-ready block. A model failure returns at once. A llama-server failure
 * only prints manual install hints and falls through to the not-ready block. The option helpers
 * turn absent or empty texts into none before mmc_local sees them.
 */
#include "cli/mmc_setup_command.h"

#include <optional>
#include <string>

#include "common/console.h"
#include "vehicle_attributes/local/model_files.h"
#include "vehicle_attributes/local/server_bin.h"

namespace zantrel::cli {

namespace {

// A text option as given; none when absent or none.
std::optional<std::string> optional_text(const Namespace& args, const std::string& dest) {
  // An option that was given, even as an empty text, comes back as that text; only a none value
  // gives nullopt.
  if (args.is_none(dest)) return std::nullopt;
  return args.str(dest);
}

// The same, with an empty text counting as none.
std::optional<std::string> text_option(const Namespace& args, const std::string& dest) {
  // For example --hf-endpoint "" gives none, so ensure_models gets no endpoint rather than an
  // empty one.
  auto value = optional_text(args, dest);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The model-hub mirror that the retry hint names (the configured one).
std::string mirror_hint() { return mmc_local::hf_mirror().value_or(std::string(mmc_local::kHfDefaultMirror)); }

// The llama.cpp page of prebuilt releases, on the configured download host.
std::string releases_page() {
  std::string base = mmc_local::llama_dl_base();
  constexpr std::string_view download = "/download";
  // A base ending in "/download" loses that suffix to point at the releases page; any other base
  // is shown unchanged.
  if (base.ends_with(download)) base.resize(base.size() - download.size());
  return base;
}

void add_mmc_setup_arguments(Parser& p) {
  p.add_argument({.flags = {"--hf-endpoint"},
                  .dest = "hf_endpoint",
                  .help = "HuggingFace endpoint mirror (e.g. " + std::string(mmc_local::kHfDefaultMirror) + ")"});
  p.add_argument({.flags = {"--server-bin"}, .dest = "server_bin", .help = "Path to an existing llama.cpp llama-server binary"});
  // The default "auto" means the variant text is normally present. value_or at the read-back only
  // matters for an explicitly empty value.
  p.add_argument({.flags = {"--llama-variant"},
                  .dest = "llama_variant",
                  .default_value = std::string("auto"),
                  .choices = {"auto", "cpu", "vulkan", "cuda", "metal"},
                  .help = "Prebuilt llama-server variant to install (default: auto)"});
  p.add_argument({.flags = {"--llama-tag"},
                  .dest = "llama_tag",
                  .help = "Pin a llama.cpp release tag (e.g. b10068); default: latest"});
  p.add_argument({.flags = {"--skip-llama"},
                  .dest = "skip_llama",
                  .kind = Kind::Flag,
                  .default_value = false,
                  .help = "Do not auto-install llama-server, only report its status"});
  p.add_argument({.flags = {"--no-download"},
                  .dest = "no_download",
                  .kind = Kind::Flag,
                  .default_value = false,
                  .help = "Do not download the model (still sets up llama-server)"});
}

}  // namespace

void cmd_mmc_setup(const Namespace& args) {
  print_line("\nZantrel ANPR \u2014 Local MMC Setup (on-device VLM)");
  print_line(std::string(50, '='));

  // An empty endpoint counts as none here, so the library falls back to its own choice of
  // endpoint.
  const std::optional<std::string> hf_endpoint = text_option(args, "hf_endpoint");
  const bool no_download = args.flag("no_download");

  // The model-hub client is built into vehicle_attr_local, so it is always
  // there: nothing to install.
  print_line("\n\U0001F4E6 huggingface_hub already installed.");

  print_line("\n\u2B07\uFE0F  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.zantrel/models/vlm)...");
  mmc_local::VlmModelFiles files;
  try {
    // --no-download is passed inverted as the second argument. On any exception the command stops
    // before touching llama-server.
    files = mmc_local::ensure_models(hf_endpoint, !no_download);
  } catch (const std::exception& e) {
    print_line(std::string("\n\u2717 Model download failed: ") + e.what());
    // The hint names the configured mirror when one is set, otherwise the built-in default mirror.
    print_line("   Retry later or set --hf-endpoint " + mirror_hint());
    return;
  }
  print_line("   \u2713 LLM    : " + files.llm);
  print_line("   \u2713 mmproj : " + files.mmproj);

  print_line("\n\U0001F50E Setting up llama.cpp `llama-server` binary...");
  const std::string variant = text_option(args, "llama_variant").value_or("auto");
  // Unlike the endpoint and variant, the tag uses optional_text, so an empty --llama-tag reaches
  // download_server_bin as an empty string, not as none.
  const std::optional<std::string> tag = optional_text(args, "llama_tag");
  bool ready = false;

  // --server-bin is read only on this branch; the install branch ignores it.
  if (args.flag("skip_llama")) {
    const std::string path = mmc_local::find_server_bin(optional_text(args, "server_bin"));
    // The bare name means nothing was found.
    ready = path != mmc_local::kServerName && mmc_local::_server_bin_runs(path);
    // ready needs both a path other than the bare program name and a successful test run of it.
    if (ready)
      print_line("   \u2713 Found: " + path);
    else
      print_line("   \u2717 not installed (skipped by --skip-llama)");
  } else {
    try {
      // Any exception from the install leaves ready false and moves on to the manual-install
      // hints.
      const mmc_local::LlamaServerInstall installed = mmc_local::download_server_bin(variant, tag);
      ready = true;
      print_line("   \u2713 llama-server ready (" + installed.variant + "): " + installed.path);
      if (!installed.note.empty()) print_line("     note: " + installed.note);
    } catch (const std::exception& e) {
      print_line(std::string("   \u2717 auto-install failed: ") + e.what());
      print_line("\n   Manual install:");
      print_line("     \u2022 prebuilt: " + releases_page());
      print_line("     \u2022 or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
      print_line("     Then:  export ZANTREL_LLAMA_SERVER=/path/to/llama-server");
    }
  }

  // Both outcomes end with the same mmc-backend local hint; only the heading differs.
  if (ready) {
    print_line("\n\u2705 Local MMC ready. Switch backend with:");
  } else {
    print_line("\n\u26A0\uFE0F  Model is ready but llama-server is not \u2014 install it (above), then:");
  }
  print_line("   za-anpr mmc-backend local");
  print_line("\n   To remove later: za-anpr mmc-uninstall [--all]");
}

const Command& mmc_setup_command() {
  static constexpr Command row{.name = "mmc-setup",
                               .help = "Install local MMC deps and download the on-device VLM model",
                               .reserved_name = false,
                               .add_arguments = add_mmc_setup_arguments,
                               .run = cmd_mmc_setup};
  return row;
}

}  // namespace zantrel::cli
