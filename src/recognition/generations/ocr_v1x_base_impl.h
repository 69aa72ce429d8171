/*
 * The recogniser template behind generations 14, 15 and 16. The constructor checks the model name
 * and resolves the first region. download_and_load_model then reads the model and configuration
 * files, builds the national mappings, installs the first region state and creates the runtime
 * session; initialized_ is set only after all of that. Each prediction takes one region snapshot,
 * turns the crops into a planar float tensor, runs the session once and greedily decodes each
 * crop's score rows, masked to the snapshot's allowed ids. Region states are immutable shared
 * objects swapped under a mutex, so a running call keeps whatever state it took. The quoting
 * helpers only format warnings and error texts.
 */
#pragma once
// Definitions of the generation recogniser template. Included only by the
// three generation libraries (each instantiates its own generation) and by
// tests of the decoding arithmetic.
//
// Each generation library defines GenerationTraits<N> before instantiating:
//   prefix, tag, colour, banner, constructor_line, load_failure, type_name;
//   model_names() (its model catalogue, names after the prefix);
//   table() (its REGION_MAPPING); download(name) -> model file paths;
//   latest_rules: true for the generation-16 rules ("+" spelled "plus",
//   merged national mappings with group entries, a warning through
//   warn(category, text) and "univ" for an unknown region, no mean/std
//   normalisation).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "inference/onnx_runtime.h"
#include "inference/float32_math.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "imaging/picture.h"
#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel::ocr::v1x_detail {
// Every recogniser library makes the runtime log errors and worse only, from
// the moment it loads (one copy per library that instantiates the template).
[[maybe_unused]] static const bool g_quiet_runtime = [] {
  ort::set_default_log_severity(3);
  // The lambda runs once, during static initialisation, so the severity is set before any session
  // of this library is created.
  return true;
}();
}  // namespace zantrel::ocr::v1x_detail

namespace zantrel::ocr {

// Only declared here: each generation library supplies the specialisation, and instantiating a
// generation without one does not compile.
template <int Generation>
struct GenerationTraits;

namespace v1x_detail {

// The verbosity level from ZANTREL_VERBOSE: text that is not an integer
// counts as 0; an integer outside the 32-bit range fails with OverflowError.
inline int32_t verbosity_level() { return env_int32("ZANTREL_VERBOSE", OutOfRange::Fail); }

// An absent value prints as "None", as in the factory's model line and the "Invalid model: None"
// error.
inline std::string or_none(const std::optional<std::string>& text) { return text.value_or("None"); }

// A text the way a list of texts shows it: in single quotes (double quotes
// when it holds a single quote and no double quote), control characters escaped.
inline std::string quoted(const std::string& text) {
  // Double quotes are chosen only when they avoid escaping: it's gives "it's", while a text
  // holding both kinds of quote stays in single quotes with each ' escaped.
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == q) { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      // Other control bytes become \x and two lowercase hex digits, the high nibble first; byte
      // 0x01 gives \x01.
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      // Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable in messages.
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// Example: {"eu", "univ"} gives ['eu', 'univ'], and an empty list gives [].
inline std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

inline std::string remove_all(std::string text, char c) {
  std::erase(text, c);
  return text;
}

// Replaces non-overlapping matches from left to right; under the latest rules "eu+" becomes
// "euplus".
inline std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Float32 arithmetic shared with the other recogniser (bit-exact softmax).
using zantrel::exp_f32;
using zantrel::pairwise_sum;
using zantrel::softmax_f32;

// Position of the largest value, the lowest position among equals; a NaN
// counts as the largest.
inline int64_t argmax(const float* v, int64_t n) {
  // An empty range returns 0, so callers must refuse n == 0 themselves. For {0.2, 0.5, 0.5} the
  // result is 1, since a later equal value does not replace the best; a NaN at position 2 returns
  // 2 at once.
  int64_t best = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) return i;
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// A lone number gives a one-element list, so "mean": 0.5 behaves like [0.5]; any other non-list
// value, or any non-number element, is a TypeError.
inline std::vector<float> float_values(const Json& value) {
  std::vector<float> out;
  if (value.is_number()) {
    out.push_back(static_cast<float>(value.get<double>()));
    return out;
  }
  if (!value.is_array()) throw TypeError("expected a list of numbers");
  for (const auto& v : value) {
    if (!v.is_number()) throw TypeError("expected a list of numbers");
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

// A JSON array of integers, or no value.
inline std::optional<IndexList> index_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  IndexList out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_number_integer()) return std::nullopt;
    out.push_back(v.get<int64_t>());
  }
  return out;
}

// Binary mode keeps the model bytes unchanged; an open or read failure throws with the path in the
// message.
inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("cannot open " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw RuntimeError("cannot read " + path);
  return std::move(buffer).str();
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per-thread scratch space for decoding, so a call allocates nothing per step.
struct DecodeScratch {
  std::vector<float> probs;
  std::vector<float> masked;
  std::vector<int64_t> ids;
};
inline DecodeScratch& scratch() {
  thread_local DecodeScratch s;
  return s;
}

}  // namespace v1x_detail

// ---------------------------------------------------------------- regions

template <int G>
std::string za_anpr_ocr_v1x_base<G>::normalize_region_token(std::string_view region) {
  using namespace v1x_detail;
  // Example: " EU-Plus " becomes "euplus". "EU+" also becomes "euplus" under the latest rules; in
  // older generations it stays "eu+".
  std::string token = unicode_strip(unicode_lower(region));
  token = remove_all(std::move(token), '_');
  token = remove_all(std::move(token), ' ');
  token = remove_all(std::move(token), '-');
  if constexpr (GenerationTraits<G>::latest_rules) token = replace_all(token, "+", "plus");
  return token;
}

// A linear scan in which the first matching row wins. A token that no row names passes through, so
// a region already given as a key normally resolves to itself.
template <int G>
std::string za_anpr_ocr_v1x_base<G>::resolve_region(const std::string& token) {
  for (const auto& entry : GenerationTraits<G>::table())
    if (entry.token == token) return std::string(entry.key);
  return token;
}

template <int G>
NationalMappings za_anpr_ocr_v1x_base<G>::normalize_national_mappings(const Json& mappings) {
  using namespace v1x_detail;
  // Raw keys are normalised and resolved the same way as requested regions, so configuration keys
  // and user input meet on the same region keys.
  if (!mappings.is_object()) throw TypeError("national_mappings must be an object");
  NationalMappings result;
  auto find = [&result](const std::string& key) {
    return std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == key; });
  };
  for (const auto& [raw_key, indices] : mappings.items()) {
    const std::string key = resolve_region(normalize_region_token(raw_key));
    auto existing = find(key);
    // Under the latest rules every value must be an integer list. Raw keys that resolve to the
    // same region are merged into a sorted list without duplicates: "EU_plus": [5, 3] and
    // "euplus": [3, 7] give [3, 5, 7]. A key met only once keeps its list as given.
    if constexpr (GenerationTraits<G>::latest_rules) {
      auto list = index_list(indices);
      if (!list) throw TypeError("national mapping '" + raw_key + "' is not a list of indices");
      if (existing == result.end()) {
        result.emplace_back(key, std::make_shared<const IndexList>(std::move(*list)));
      } else {
        std::set<int64_t> merged(existing->second->begin(), existing->second->end());
        merged.insert(list->begin(), list->end());
        existing->second = std::make_shared<const IndexList>(merged.begin(), merged.end());
      }
    } else {
      // In older generations the first raw key for a region wins and later ones are ignored, even
      // when the first was not a list. Such a value is kept as null and fails only when that
      // region is selected.
      if (existing != result.end()) continue;  // the first key for a region wins
      auto list = index_list(indices);
      result.emplace_back(key, list ? std::make_shared<const IndexList>(std::move(*list)) : nullptr);
    }
  }
  if constexpr (GenerationTraits<G>::latest_rules) {
    // A group is added only when the configuration lacks it. It takes the union of every longer
    // key that begins with the group's name, except that "euplus" does not feed "eu": keys "eude":
    // [4, 5] and "eufr": [5, 6] give "eu": [4, 5, 6]. A group that no key matches is not added.
    for (const std::string group : {"eu", "exussr", "asia", "africa", "oceania", "southamerica", "uk"}) {
      if (find(group) != result.end()) continue;
      std::set<int64_t> gathered;
      for (const auto& [key, list] : result) {
        if (key.size() > group.size() && key.compare(0, group.size(), group) == 0 &&
            !(group == "eu" && key == "euplus"))
          gathered.insert(list->begin(), list->end());
      }
      if (!gathered.empty()) result.emplace_back(group, std::make_shared<const IndexList>(gathered.begin(), gathered.end()));
    }
  }
  return result;
}

template <int G>
std::shared_ptr<const IndexList> za_anpr_ocr_v1x_base<G>::all_indices() const {
  // Lists ids 0 to size - 1, special ids included; decoding skips those ids anyway.
  if (vocab_null_) throw TypeError("the model's vocab is None");
  auto all = std::make_shared<IndexList>(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) (*all)[i] = static_cast<int64_t>(i);
  return all;
}

// Works out the state a region gives, printing or warning as it goes;
// changes nothing in the recogniser, so a refusal leaves the region as it was.
template <int G>
auto za_anpr_ocr_v1x_base<G>::make_region_state(const std::string& region) const
    -> std::shared_ptr<const RegionState> {
  using Traits = GenerationTraits<G>;
  using namespace v1x_detail;
  // The request is resolved before comparing, so "UNIV" or " univ " also selects every character.
  const std::string key = resolve_region(normalize_region_token(region));
  // The vocabulary count is computed only when a message needs it, so a null vocab fails exactly
  // where such a message is built.
  const auto vocab_count = [this] {
    if (vocab_null_) throw TypeError("the model's vocab is None");
    return std::to_string(vocab_.size());
  };
  if (key == "univ") {
    auto state = std::make_shared<RegionState>(RegionState{"univ", all_indices()});
    if (verbose_ >= 1) print("Region set to: univ (all " + vocab_count() + " chars)");
    return state;
  }
  for (const auto& [name, list] : national_mappings_) {
    if (name != key) continue;
    if (!list) throw TypeError("the national mapping of region '" + key + "' is not a list of indices");
    if (verbose_ >= 1)
      print("Region set to: " + (Traits::latest_rules ? key : region) + " (" + std::to_string(list->size()) + " chars)");
    return std::make_shared<RegionState>(RegionState{key, list});
  }
  if constexpr (Traits::latest_rules) {
    // The warning lists the available regions sorted, with "univ" last, and the call then reads
    // with every character.
    Traits::warn("UserWarning", std::string(Traits::tag) + "Region '" + region + "' (resolved: '" + key +
                                    "') not available in this model. Falling back to 'univ' (all " + vocab_count() +
                                    " chars). Available: " + list_text(available_regions()));
    return std::make_shared<RegionState>(RegionState{"univ", all_indices()});
  } else {
    // The older error lists keys in mapping order, without sorting, and adds "univ" at the end.
    std::vector<std::string> valid;
    for (const auto& entry : national_mappings_) valid.push_back(entry.first);
    valid.emplace_back("univ");
    throw ValueError("Invalid region: " + region + ". Valid: " + list_text(valid));
  }
}

template <int G>
void za_anpr_ocr_v1x_base<G>::set_region(const std::string& region) {
  // The new state is built before the lock is taken, so lookups, printing and refusals never hold
  // the mutex, and a refused region leaves the old state in place. Calls that already took the old
  // snapshot keep it alive through its shared_ptr.
  if (!initialized_) throw RuntimeError("Not initialized");
  auto state = make_region_state(region);
  std::lock_guard lock(region_mutex_);
  region_state_ = std::move(state);
}

template <int G>
auto za_anpr_ocr_v1x_base<G>::region_snapshot() const -> std::shared_ptr<const RegionState> {
  // Copying the shared_ptr under the lock keeps the state alive for the caller even if set_region
  // replaces it right after.
  std::lock_guard lock(region_mutex_);
  return region_state_;
}

template <int G>
std::string za_anpr_ocr_v1x_base<G>::current_region() const {
  auto state = region_snapshot();
  // The state is null only before loading installs one. In that case the resolved initial request
  // is reported.
  return state ? state->region : initial_region_;
}

template <int G>
std::vector<std::string> za_anpr_ocr_v1x_base<G>::available_regions() const {
  std::vector<std::string> keys;
  for (const auto& entry : national_mappings_) keys.push_back(entry.first);
  // "univ" is appended after sorting, so it is always last.
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code point order
  keys.emplace_back("univ");
  return keys;
}

// ------------------------------------------------------ construction, loading

template <int G>
za_anpr_ocr_v1x_base<G>::za_anpr_ocr_v1x_base(const std::optional<std::string>& model_name,
                                              const std::optional<std::string>& region,
                                              const std::optional<std::string>& backend) {
  using Traits = GenerationTraits<G>;
  // A missing region is refused before anything else. A missing model name becomes an empty name
  // here and is refused just below as "Invalid model: None".
  if (!region) throw TypeError("region must be a text, not None");
  model_name_ = model_name.value_or("");
  initial_region_ = resolve_region(normalize_region_token(*region));
  backend_ = backend;
  initialized_ = false;
  verbose_ = v1x_detail::verbosity_level();

  // The generation prefix is optional: with a prefix of "v16_", both "v16_x" and "x" are accepted
  // when "x" is in the catalogue.
  std::string_view candidate = model_name_;
  if (candidate.starts_with(Traits::prefix)) candidate.remove_prefix(Traits::prefix.size());
  const auto& names = Traits::model_names();
  if (!model_name || std::find(names.begin(), names.end(), candidate) == names.end())
    throw ValueError("Invalid model: " + v1x_detail::or_none(model_name));

  // The line shows the region as given, not the resolved key.
  if (verbose_ >= 1) print(std::string(Traits::constructor_line) + model_name_ + ", region: " + *region);
  download_and_load_model(model_name_);
}

template <int G>
za_anpr_ocr_v1x_base<G>::~za_anpr_ocr_v1x_base() = default;

template <int G>
void za_anpr_ocr_v1x_base<G>::download_and_load_model(const std::string& model_name) {
  using Traits = GenerationTraits<G>;
  using namespace v1x_detail;
  // The prefix is stripped again because download expects the catalogue name.
  std::string name = model_name;
  if (name.starts_with(Traits::prefix)) name.erase(0, Traits::prefix.size());
  // Any failure below, from files, parsing, configuration types, a refused initial region or
  // session creation, is replaced by a RuntimeError carrying only the generation's load_failure
  // text. initialized_ stays false.
  try {
    auto start = std::chrono::steady_clock::now();
    if (verbose_ >= 1) print("Downloading: " + name);
    const std::vector<std::string> files = Traits::download(name);
    if (files.size() != 2) throw ValueError("expected a model file and a configuration file");
    if (verbose_ >= 1) print("Downloaded in " + format_fixed(seconds_since(start), 2) + "s");

    model_bytes_ = read_whole_file(files[0]);
    if (model_bytes_.empty()) throw ValueError("empty model file");
    const std::string config_text = read_whole_file(files[1]);
    if (config_text.empty()) throw ValueError("empty configuration file");
    config_ = parse_json(config_text);
    if (!config_.is_object()) throw ValueError("the configuration is not an object");

    // Required keys are read with at(); whatever it throws for a missing key ends up as the load
    // failure.
    const Json& vocab = config_.at("vocab");
    // A null vocab is only flagged. Selecting "univ", and decoding any id, then fail with
    // TypeError.
    if (vocab.is_null()) {
      vocab_null_ = true;
    } else if (vocab.is_array()) {
      for (const auto& token : vocab)
        vocab_.push_back(token.is_string() ? std::optional<std::string>(token.get<std::string>()) : std::nullopt);
    } else {
      throw TypeError("vocab must be a list");
    }
    national_mappings_ = normalize_national_mappings(config_.at("national_mappings"));
    mean_ = float_values(config_.at("mean"));
    std_ = float_values(config_.at("std"));
    const Json& size = config_.at("input_size");
    if (!size.is_array()) throw TypeError("input_size must be a list");
    for (const auto& v : size) {
      if (!v.is_number_integer()) throw TypeError("input_size must hold integers");
      input_size_.push_back(v.get<int64_t>());
    }
    const Json& seq = config_.at("max_seq_length");
    if (!seq.is_number()) throw TypeError("max_seq_length must be a number");
    // Integers must fit in 32 bits; unsigned values above INT64_MAX are clamped so they fail that
    // check. Other numbers are truncated toward zero (12.9 gives 12, -0.5 gives 0), and NaN or
    // infinity is refused.
    const double seq_value = std::trunc(seq.get<double>());
    if (seq.is_number_integer()) {
      const int64_t v = seq.is_number_unsigned() && seq.get<uint64_t>() > INT64_MAX ? INT64_MAX : seq.get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) throw ValueError("max_seq_length out of range");
      max_seq_length_ = static_cast<int32_t>(v);
    } else {
      if (!std::isfinite(seq_value) || seq_value < INT32_MIN || seq_value > INT32_MAX)
        throw ValueError("max_seq_length out of range");
      max_seq_length_ = static_cast<int32_t>(seq_value);
    }

    // The first region is installed before the session exists, so an unknown region in generations
    // 14 and 15 fails the whole load. Generation 16 warns and falls back to "univ".
    auto state = make_region_state(initial_region_);
    {
      std::lock_guard lock(region_mutex_);
      region_state_ = std::move(state);
    }

    if (verbose_ >= 1) print("Initializing runtime...");
    // The same clock variable is reused to time session creation on its own.
    start = std::chrono::steady_clock::now();
    initialize_backend();
    if (verbose_ >= 1) print("Ready in " + format_fixed(seconds_since(start), 2) + "s");
    // Set last, so prediction and set_region refuse every call until the session and the region
    // are both in place.
    initialized_ = true;
  } catch (...) {
    throw RuntimeError(std::string(Traits::load_failure));
  }
}

template <int G>
void za_anpr_ocr_v1x_base<G>::initialize_backend() {
  // The backend picks the providers. "cpu" gives CPU only; "dml" gives DirectML when offered, then
  // CPU. Anything else, absent or unknown text included, gives CUDA and DirectML when offered,
  // then CPU. CPU is always the last fallback.
  const auto available = ort::available_providers();
  const auto offered = [&available](const char* name) {
    return std::find(available.begin(), available.end(), name) != available.end();
  };
  ort::SessionConfig config;
  // The default list is cleared so that only the providers chosen here are used.
  config.providers.clear();
  if (backend_ && *backend_ == "cpu") {
    // CPU alone
  } else if (backend_ && *backend_ == "dml") {
    if (offered("DmlExecutionProvider")) config.providers.emplace_back("DmlExecutionProvider");
  } else {
    if (offered("CUDAExecutionProvider")) config.providers.emplace_back("CUDAExecutionProvider");
    if (offered("DmlExecutionProvider")) config.providers.emplace_back("DmlExecutionProvider");
  }
  config.providers.emplace_back("CPUExecutionProvider");
  // The session is built from the model bytes held in model_bytes_, not from the file path.
  session_ = ort::create_session(model_bytes_.data(), model_bytes_.size(), config);
  if (verbose_ >= 1) print("Backend: " + v1x_detail::or_none(backend_) + ", Provider: " + provider());
}

template <int G>
const std::string& za_anpr_ocr_v1x_base<G>::provider() const {
  // With no active provider the result is an empty text, and the reference stays valid.
  static const std::string none;
  return session_.providers.empty() ? none : session_.providers.front();
}

template <int G>
void za_anpr_ocr_v1x_base<G>::print(const std::string& message) const {
  using Traits = GenerationTraits<G>;
  // The reset code ends each line so the colour does not carry over to later console output.
  print_line(std::string(Traits::colour) + std::string(Traits::tag) + message + ansi::reset);
}

template <int G>
std::string za_anpr_ocr_v1x_base<G>::type_name() const {
  return std::string(GenerationTraits<G>::type_name);
}

// ---------------------------------------------------------------- prediction

template <int G>
PlateReading za_anpr_ocr_v1x_base<G>::predict(const imaging::Picture& plate) {
  // The picture's matrix is used as it is, with no channel reordering here, so a picture is read
  // in its stored order.
  if (!initialized_) throw RuntimeError("Not initialized");
  return predict_batch_impl({&plate.mat()}).front();
}

template <int G>
PlateReading za_anpr_ocr_v1x_base<G>::predict(const cv::Mat& crop) {
  if (!initialized_) throw RuntimeError("Not initialized");
  return predict_batch_impl({&crop}).front();
}

template <int G>
std::vector<PlateReading> za_anpr_ocr_v1x_base<G>::predict(const std::vector<cv::Mat>& crops) {
  if (!initialized_) throw RuntimeError("Not initialized");
  // An empty list returns before any region snapshot or session run.
  if (crops.empty()) return {};
  std::vector<const cv::Mat*> refs;
  refs.reserve(crops.size());
  for (const auto& c : crops) refs.push_back(&c);
  return predict_batch_impl(refs);
}

template <int G>
std::vector<float> za_anpr_ocr_v1x_base<G>::preprocess_batch(const std::vector<cv::Mat>& crops) const {
  // Builds the same tensor a prediction would feed, without running the model.
  std::vector<const cv::Mat*> refs;
  for (const auto& c : crops) refs.push_back(&c);
  return preprocess(refs);
}

template <int G>
std::vector<float> za_anpr_ocr_v1x_base<G>::preprocess(const std::vector<const cv::Mat*>& crops) const {
  // Only the first two entries are read, as height and width, each from 1 to 65535; further
  // entries are ignored.
  if (input_size_.size() < 2) throw ValueError("input_size must hold a height and a width");
  const int64_t H = input_size_[0], W = input_size_[1];
  if (H <= 0 || W <= 0 || H > 65535 || W > 65535) throw ValueError("input_size out of range");
  // Under the latest rules a value is simply byte / 255, in [0, 1]. Otherwise it is (byte / 255 -
  // mean) / std, and a single mean or std applies to all three planes. With mean 0.5 and std 0.5,
  // byte 255 gives 1.0 and byte 0 gives -1.0.
  const bool normalise = !GenerationTraits<G>::latest_rules;
  float mean[3] = {0, 0, 0}, std_dev[3] = {1, 1, 1};
  if (normalise) {
    // mean[c] and std_dev[c] apply to output plane c, and planes come out in R, G, B order, so
    // three-value lists are read as red, green, blue.
    if ((mean_.size() != 1 && mean_.size() != 3) || (std_.size() != 1 && std_.size() != 3))
      throw ValueError("mean and std must hold one value or one per channel");
    for (int c = 0; c < 3; ++c) {
      mean[c] = mean_[mean_.size() == 1 ? 0 : c];
      std_dev[c] = std_[std_.size() == 1 ? 0 : c];
    }
  }
  // Every output value depends only on the byte and its plane: a table of
  // 3 x 256 values gives exactly what the per-pixel arithmetic would.
  float table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < 256; ++b) {
      float v = static_cast<float>(b) / 255.0f;
      if (normalise) v = (v - mean[c]) / std_dev[c];
      table[c][b] = v;
    }
  // Each crop takes 3 x plane floats. With H = 32 and W = 128, plane is 4096 and crop 1 starts at
  // 12288.
  const std::size_t plane = static_cast<std::size_t>(H * W);
  std::vector<float> tensor(crops.size() * 3 * plane, 0.0f);
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const cv::Mat& crop = *crops[i];
    // Crops are checked while the tensor is filled, so one bad crop anywhere in the batch fails
    // the whole call.
    if (crop.type() != CV_8UC3 || crop.dims != 2)
      throw ValueError("a plate crop must be an H x W x 3 byte array");
    if (crop.empty()) throw ValueError("a plate crop must not be empty");
    // The crop is stretched straight to W x H, and its aspect ratio is not kept.
    const cv::Mat resized = imaging::resize(crop, static_cast<int>(W), static_cast<int>(H), imaging::Filter::Bilinear);
    // Plane c takes the channel from the other end: B,G,R in, R,G,B out.
    float* out = tensor.data() + i * 3 * plane;
    for (int c = 0; c < 3; ++c) {
      const float* lut = table[c];
      float* dst = out + c * plane;
      for (int64_t y = 0; y < H; ++y) {
        // Rows are reached through ptr, so row padding does no harm. The offset 2 - c makes plane
        // 0 read byte 2 of each 3-byte pixel and plane 2 read byte 0.
        const uint8_t* src = resized.ptr<uint8_t>(static_cast<int>(y)) + (2 - c);
        for (int64_t x = 0; x < W; ++x) dst[y * W + x] = lut[src[3 * x]];
      }
    }
  }
  return tensor;
}

template <int G>
std::vector<PlateReading> za_anpr_ocr_v1x_base<G>::predict_batch_impl(const std::vector<const cv::Mat*>& crops) {
  // One region for the whole call, whatever set_region does meanwhile.
  const auto region = region_snapshot();
  std::vector<float> tensor = preprocess(crops);
  const int64_t n = static_cast<int64_t>(crops.size());
  const std::array<int64_t, 4> shape{n, 3, input_size_[0], input_size_[1]};
  // The input value wraps tensor's own memory, so tensor must outlive the run, which it does as a
  // local.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape.data(), shape.size());
  // Only the model's first input and first output are used.
  const char* input_name = session_.input_names.at(0).c_str();
  const char* output_name = session_.output_names.at(0).c_str();
  auto outputs = session_->Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, &output_name, 1);
  if (outputs.empty() || !outputs[0].IsTensor()) throw RuntimeError("the model gave no scores");
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw RuntimeError("the model's scores are not float32");
  const auto out_shape = info.GetShape();
  // Fewer rows than crops are refused; extra rows are ignored, since only the first n are decoded.
  if (out_shape.size() != 3 || out_shape[0] < n)
    throw RuntimeError("the model's scores are not N x T x V for the crops given");
  const int64_t steps = out_shape[1], width = out_shape[2];
  const float* scores = outputs[0].GetTensorData<float>();
  std::vector<PlateReading> readings;
  readings.reserve(crops.size());
  // Crop i's scores start at i x steps x width: with 20 steps and width 40, crop 2 starts at 1600.
  for (int64_t i = 0; i < n; ++i) readings.push_back(postprocess_single(scores + i * steps * width, steps, width, *region->allowed));
  return readings;
}

template <int G>
PlateReading za_anpr_ocr_v1x_base<G>::postprocess_single(const float* scores, int64_t steps, int64_t width,
                                                         const IndexList& allowed) const {
  using namespace v1x_detail;
  // probs and masked are resized to width on every call, and ids is cleared, so nothing from an
  // earlier crop leaks in.
  auto& s = scratch();
  s.probs.resize(static_cast<std::size_t>(width));
  s.masked.resize(static_cast<std::size_t>(width));
  s.ids.clear();
  float confidence = 1.0f;
  // Width 0 with steps is refused because argmax would have nothing to choose. Zero steps give an
  // empty text with confidence 100.
  if (steps > 0 && width == 0) throw ValueError("attempt to get argmax of an empty sequence");
  for (int64_t t = 0; t < steps; ++t) {
    const float* row = scores + t * width;
    float* p = s.probs.data();
    // The softmax covers the full row, so masked values start as shares of the whole vocabulary
    // before being renormalised.
    softmax_f32(row, width, p);

    float* m = s.masked.data();
    std::fill(m, m + width, 0.0f);
    // Ids at or beyond the width are skipped. Negative ids count from the end, so -1 with width 40
    // is 39, and an id below -width throws. A duplicate id writes the same value twice.
    for (int64_t j : allowed) {
      if (j >= width) continue;
      if (j < 0) {
        if (j + width < 0) throw ValueError("allowed index " + std::to_string(j) + " is out of bounds");
        j += width;
      }
      m[j] = p[j];
    }
    // When the allowed mass is zero, because no allowed id fits or every allowed share
    // underflowed, the step falls back to the unmasked probabilities. Such a step can emit a
    // character outside the region.
    const float masked_total = pairwise_sum(m, width);
    const float* chosen_from = p;
    if (masked_total > 0.0f) {
      // Example: allowed shares 0.2 and 0.1 total 0.3 and become 0.667 and 0.333; the first is
      // chosen and confidence is multiplied by 0.667.
      for (int64_t j = 0; j < width; ++j) m[j] = m[j] / masked_total;
      chosen_from = m;
    }
    const int64_t k = argmax(chosen_from, width);
    // Every step taken multiplies in its chosen probability, including skipped specials and the
    // final eos. Steps of 0.9 and 0.8 then an eos at 0.5 give 0.36, which reports 36.
    confidence = confidence * chosen_from[k];
    // eos ends the sequence. pad, bos and unk emit nothing but still count toward confidence.
    if (k == eos_id) break;
    if (k == pad_id || k == bos_id || k == unk_id) continue;
    s.ids.push_back(k);
  }
  // The percentage is truncated toward zero, so 0.999 reports 99; NaN and infinity throw the
  // messages below.
  const double percent = static_cast<double>(confidence) * 100.0;
  if (std::isnan(percent)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(percent)) throw ValueError("cannot convert float infinity to integer");
  return PlateReading{decode_indices(s.ids), static_cast<int>(std::trunc(percent))};
}

template <int G>
std::string za_anpr_ocr_v1x_base<G>::decode_indices(const std::vector<int64_t>& ids) const {
  // A null vocab fails only when there are ids to decode; an empty sequence gives an empty text.
  if (vocab_null_ && !ids.empty()) throw TypeError("the model's vocab is None");
  std::string text;
  for (int64_t id : ids) {
    // Ids beyond the vocabulary, as when the model's width exceeds it, are dropped. An entry that
    // is not a text throws.
    if (id < 0 || id >= static_cast<int64_t>(vocab_.size())) continue;
    const auto& token = vocab_[static_cast<std::size_t>(id)];
    if (!token) throw TypeError("vocab entry " + std::to_string(id) + " is not a text");
    text += *token;
  }
  return text;
}

// ---------------------------------------------------------------- factory

// Banner, model line, then the recogniser itself.
template <int G>
std::unique_ptr<za_anpr_ocr_v1x_base<G>> make_recogniser(const std::optional<std::string>& model,
                                                         const std::optional<std::string>& region,
                                                         const std::optional<std::string>& backend) {
  using Traits = GenerationTraits<G>;
  // The factory reads the verbosity itself, and the constructor reads it again, so both follow
  // ZANTREL_VERBOSE. The model line shows the raw arguments, with "None" for absent ones.
  if (v1x_detail::verbosity_level() >= 1) {
    auto print = [](const std::string& message) {
      print_line(std::string(Traits::colour) + std::string(Traits::tag) + message + ansi::reset);
    };
    print(std::string(Traits::banner));
    print("Model: " + v1x_detail::or_none(model) + ", Region: " + v1x_detail::or_none(region) +
          ", Backend: " + v1x_detail::or_none(backend));
  }
  // The constructor's ValueError, TypeError or load-failure RuntimeError passes straight to the
  // caller, and no recogniser is returned.
  return std::make_unique<za_anpr_ocr_v1x_base<G>>(model, region, backend);
}

}  // namespace zantrel::ocr
