/*
 * Implements the base shared by the generation-specific recognisers. Construction checks the model
 * name against the generation's catalogue, downloads a model file and a JSON configuration, and
 * reads vocab, national mappings, mean/std, input size and max sequence length. It then resolves
 * the initial region and creates a runtime session. Prediction resizes BGR byte crops into one N x
 * 3 x H x W float tensor, runs the session once, and greedily decodes each crop's scores,
 * restricted to the region's allowed indices. The region lives in an immutable RegionState that is
 * swapped under region_mutex_; each predict call takes one snapshot of it, and a
 * PinnedRegionReader keeps its own. The generation's latest_rules flag switches region-name
 * handling, mapping merging, unknown-region handling and pixel normalisation.
 */
#include "recognition/generations/ocr_v1x_base.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/kept_memory.h"
#include "common/stopwatch.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "imaging/picture.h"
#include "inference/float32_math.h"
#include "inference/onnx_runtime.h"
#include "inference/providers.h"
#include "inference/run.h"
#include "models/anpr_models.h"
#include "recognition/generations/ocr_warnings.h"

namespace zantrel::ocr {
namespace {

// A region or model name in a warning or an error (anyone's text) is cut
// after this many characters.
constexpr std::size_t kShownNameChars = 200;

// The verbosity level from ZANTREL_VERBOSE: text that is not an integer
// counts as 0; an integer outside the 32-bit range fails with OverflowError.
int32_t strict_verbosity_level() { return env_int32("ZANTREL_VERBOSE", OutOfRange::Fail); }

// A missing text is shown as "None".
std::string or_none(const std::optional<std::string>& text) { return text.value_or("None"); }

// A text the way a list of texts shows it: in single quotes (double quotes
// when it holds a single quote and no double quote), control characters escaped.
std::string quoted(const std::string& text) {
  // Quote choice, for example: it's becomes "it's". A text holding both kinds of quote keeps
  // single quotes and escapes each single quote inside it.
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
      // A control byte becomes \x and two lower-case hex digits; for example, byte 0x01 becomes
      // \x01.
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// For example, the items eu and univ give ['eu', 'univ'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string remove_all(std::string text, char c) {
  std::erase(text, c);
  return text;
}

// Replaces matches left to right without overlap; for example, "eu+" with "+" replaced by "plus"
// gives "euplus".
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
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

// A single number becomes a one-element list, so mean and std may be given either as one value or
// as a list.
std::vector<float> float_values(const Json& value) {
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
std::optional<IndexList> index_list(const Json& value) {
  // One non-integer element makes the whole result absent rather than a partial list.
  if (!value.is_array()) return std::nullopt;
  IndexList out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_number_integer()) return std::nullopt;
    out.push_back(v.get<int64_t>());
  }
  return out;
}

// Per-thread scratch space for preparing and decoding, kept from call to
// call, so a call allocates nothing per crop or step once the sizes are met.
struct DecodeScratch {
  std::vector<float> tensor;
  cv::Mat resized, pass;
  std::vector<float> probs;
  std::vector<float> masked;
  std::vector<int64_t> ids;
};
// thread_local, so predictions running on different threads never share these buffers.
thread_local DecodeScratch t_scratch;
DecodeScratch& scratch() { return t_scratch; }
void release_scratch() { t_scratch = DecodeScratch{}; }
// Registering release_scratch lets this thread's buffers be replaced with empty ones. The flag
// only gives the registration a place to run during static initialisation.
const bool kScratchReleasable = register_kept_memory(&release_scratch);

}  // namespace

// ---------------------------------------------------------------- regions

std::string normalize_region_token(const Generation& gen, std::string_view region) {
  // For example, " EU_Plus " becomes "euplus". Under latest_rules, "EU+" also becomes "euplus"
  // because "+" is spelled out.
  std::string token = unicode_strip(unicode_lower(region));
  token = remove_all(std::move(token), '_');
  token = remove_all(std::move(token), ' ');
  token = remove_all(std::move(token), '-');
  if (gen.latest_rules) token = replace_all(token, "+", "plus");
  return token;
}

std::string resolve_region(const Generation& gen, const std::string& token) {
  // The first entry whose token matches wins. A token with no entry is returned unchanged as its
  // own key.
  for (const auto& entry : gen.region_mapping)
    if (entry.token == token) return std::string(entry.key);
  return token;
}

NationalMappings normalize_national_mappings(const Generation& gen, const Json& mappings) {
  if (!mappings.is_object()) throw TypeError("national_mappings must be an object");
  NationalMappings result;
  // Linear search, so result keeps the order in which keys first appeared in the configuration.
  auto find = [&result](const std::string& key) {
    return std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == key; });
  };
  for (const auto& [raw_key, indices] : mappings.items()) {
    const std::string key = resolve_region(gen, normalize_region_token(gen, raw_key));
    auto existing = find(key);
    // Under latest_rules, raw keys that normalise to the same region merge their lists, and any
    // value that is not a list of integers throws. Under older rules the first raw key wins, and a
    // bad value is stored as null, which fails only when that region is chosen.
    if (gen.latest_rules) {
      auto list = index_list(indices);
      if (!list) throw TypeError("national mapping '" + raw_key + "' is not a list of indices");
      if (existing == result.end()) {
        result.emplace_back(key, std::make_shared<const IndexList>(std::move(*list)));
      } else {
        // Merging goes through a set, so the list becomes sorted and deduplicated; for example,
        // {3,1} merged with {1,5} gives {1,3,5}.
        std::set<int64_t> merged(existing->second->begin(), existing->second->end());
        merged.insert(list->begin(), list->end());
        existing->second = std::make_shared<const IndexList>(merged.begin(), merged.end());
      }
    } else {
      if (existing != result.end()) continue;  // the first key for a region wins
      auto list = index_list(indices);
      result.emplace_back(key, list ? std::make_shared<const IndexList>(std::move(*list)) : nullptr);
    }
  }
  if (gen.latest_rules) {
    // Each group missing from the configuration is synthesised as the union of the lists of keys
    // that start with its name. For example, "eude" and "eufr" feed "eu", but "euplus" is kept out
    // of "eu" and the group key itself never matches. A group already present is left as given.
    for (const std::string group : {"eu", "exussr", "asia", "africa", "oceania", "southamerica", "uk"}) {
      if (find(group) != result.end()) continue;
      std::set<int64_t> gathered;
      for (const auto& [key, list] : result) {
        if (key.size() > group.size() && key.compare(0, group.size(), group) == 0 &&
            !(group == "eu" && key == "euplus"))
          gathered.insert(list->begin(), list->end());
      }
      // A group is added only when at least one key fed it, so an empty group never appears among
      // the regions.
      if (!gathered.empty()) result.emplace_back(group, std::make_shared<const IndexList>(gathered.begin(), gathered.end()));
    }
  }
  return result;
}

std::shared_ptr<const IndexList> za_anpr_ocr_v1x_base::all_indices() const {
  if (vocab_null_) throw TypeError("the model's vocab is None");
  // Every vocab position is allowed; a 40-entry vocab gives 0..39.
  auto all = std::make_shared<IndexList>(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) (*all)[i] = static_cast<int64_t>(i);
  return all;
}

// Works out the state a region gives, printing or warning as it goes;
// changes nothing in the recogniser, so a refusal leaves the region as it was.
auto za_anpr_ocr_v1x_base::make_region_state(const std::string& region) const
    -> std::shared_ptr<const RegionState> {
  // The region is resolved exactly as at construction, so "EU_Plus" and "euplus" reach the same
  // mapping.
  const std::string key = resolve_region(gen_, normalize_region_token(gen_, region));
  // Deferred so that a null vocab fails only when a message actually needs the count.
  const auto vocab_count = [this] {
    if (vocab_null_) throw TypeError("the model's vocab is None");
    return std::to_string(vocab_.size());
  };
  // "univ" is tested before the mappings, so a mapping named "univ" is never chosen.
  if (key == "univ") {
    auto state = std::make_shared<RegionState>(RegionState{"univ", all_indices()});
    if (verbose_ >= 1) print("Region set to: univ (all " + vocab_count() + " chars)");
    return state;
  }
  for (const auto& [name, list] : national_mappings_) {
    if (name != key) continue;
    if (!list) throw TypeError("the national mapping of region '" + key + "' is not a list of indices");
    if (verbose_ >= 1)
      print("Region set to: " + (gen_.latest_rules ? key : escape_controls(region, kShownNameChars)) + " (" + std::to_string(list->size()) + " chars)");
    return std::make_shared<RegionState>(RegionState{key, list});
  }
  // An unknown region warns and falls back to "univ" under latest_rules, but throws ValueError
  // under older rules.
  if (gen_.latest_rules) {
    // The region may be anyone's text: shown with its control characters
    // escaped, and cut.
    warn("UserWarning", std::string(gen_.tag) + "Region '" + escape_controls(region, kShownNameChars) +
                            "' (resolved: '" + escape_controls(key, kShownNameChars) +
                            "') not available in this model. Falling back to 'univ' (all " + vocab_count() +
                            " chars). Available: " + list_text(available_regions()));
    return std::make_shared<RegionState>(RegionState{"univ", all_indices()});
  } else {
    // The older error lists the mapping keys in configuration order, followed by "univ".
    std::vector<std::string> valid;
    for (const auto& entry : national_mappings_) valid.push_back(entry.first);
    valid.emplace_back("univ");
    throw ValueError("Invalid region: " + escape_controls(region, kShownNameChars) + ". Valid: " + list_text(valid));
  }
}

void za_anpr_ocr_v1x_base::set_region(const std::string& region) {
  if (!initialized_) throw RuntimeError("Not initialized");
  // The state is built before locking, so a refusal leaves region_state_ unchanged and no printing
  // or warning happens under the lock.
  auto state = make_region_state(region);
  std::lock_guard lock(region_mutex_);
  region_state_ = std::move(state);
}

std::shared_ptr<PinnedRegionReader> za_anpr_ocr_v1x_base::set_region_pinned(const std::string& region) {
  if (!initialized_) throw RuntimeError("Not initialized");
  std::shared_ptr<const RegionState> state = make_region_state(region);
  // shared_from_this requires this recogniser to be owned by a shared_ptr; the reader holds that
  // pointer, so the recogniser outlives it.
  auto self = shared_from_this();
  {
    std::lock_guard lock(region_mutex_);
    region_state_ = state;
  }
  // The reader keeps this exact state, so later set_region calls do not change what it predicts
  // with.
  return std::shared_ptr<PinnedRegionReader>(new PinnedRegionReader(std::move(self), std::move(state)));
}

std::shared_ptr<PinnedRegionReader> za_anpr_ocr_v1x_base::pin_region() {
  if (!initialized_) throw RuntimeError("Not initialized");
  auto self = shared_from_this();
  return std::shared_ptr<PinnedRegionReader>(new PinnedRegionReader(std::move(self), region_snapshot()));
}

auto za_anpr_ocr_v1x_base::region_snapshot() const -> std::shared_ptr<const RegionState> {
  std::lock_guard lock(region_mutex_);
  return region_state_;
}

std::string za_anpr_ocr_v1x_base::current_region() const {
  auto state = region_snapshot();
  // Before the first state is stored, the resolved initial region is reported.
  return state ? state->region : initial_region_;
}

std::vector<std::string> za_anpr_ocr_v1x_base::available_regions() const {
  std::vector<std::string> keys;
  for (const auto& entry : national_mappings_) keys.push_back(entry.first);
  // Keys are sorted, then "univ" is appended last.
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code point order
  keys.emplace_back("univ");
  return keys;
}

// ------------------------------------------------------ construction, loading

za_anpr_ocr_v1x_base::za_anpr_ocr_v1x_base(const Generation& gen, const std::optional<std::string>& model_name,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& backend)
    : gen_(gen), session_(std::make_unique<ort::Session>()) {
  // A missing region is refused before the name check or any download.
  if (!region) throw TypeError("region must be a text, not None");
  model_name_ = model_name.value_or("");
  initial_region_ = resolve_region(gen_, normalize_region_token(gen_, *region));
  backend_ = backend;
  initialized_ = false;
  verbose_ = strict_verbosity_level();

  // The name is accepted with or without gen_.prefix: both prefix+"x" and "x" are looked up as
  // "x". A missing name is refused even if "" is in the catalogue.
  std::string_view candidate = model_name_;
  if (candidate.starts_with(gen_.prefix)) candidate.remove_prefix(gen_.prefix.size());
  const auto& names = gen_.model_names();
  if (!model_name || std::find(names.begin(), names.end(), candidate) == names.end())
    throw ValueError("Invalid model: " + escape_controls(or_none(model_name), kShownNameChars));

  if (verbose_ >= 1) print(std::string(gen_.constructor_line) + model_name_ + ", region: " + *region);
  download_and_load_model(model_name_);
}

za_anpr_ocr_v1x_base::~za_anpr_ocr_v1x_base() = default;

void za_anpr_ocr_v1x_base::download_and_load_model(const std::string& model_name) {
  std::string name = model_name;
  if (name.starts_with(gen_.prefix)) name.erase(0, gen_.prefix.size());
  // The cached file whose content is being checked, and the model, whose
  // content the runtime checks: a file that cannot be used is removed from
  // the cache, so the next run fetches it again.
  std::string checking, model_file;
  // checking names the file whose content is being parsed, so a std::exception failure discards
  // exactly that file. It is cleared at 609, so later failures (region, backend) discard nothing
  // through it.
  try {
    Stopwatch watch;
    if (verbose_ >= 1) print("Downloading: " + name);
    const std::vector<std::string> files = gen_.download(name);
    if (files.size() != 2) throw ValueError("expected a model file and a configuration file");
    if (verbose_ >= 1) print("Downloaded in " + format_fixed(watch.seconds(), 2) + "s");

    // model_file stays set for the whole load, so an Ort::Exception raised later by session
    // creation discards the model file.
    model_file = checking = files[0];
    model_bytes_ = read_file(files[0]);
    if (model_bytes_.empty()) throw ValueError("empty model file");
    checking = files[1];
    const std::string config_text = read_file(files[1]);
    if (config_text.empty()) throw ValueError("empty configuration file");
    config_ = parse_json(config_text);
    if (!config_.is_object()) throw ValueError("the configuration is not an object");

    const Json& vocab = config_.at("vocab");
    if (vocab.is_null()) {
      vocab_null_ = true;
    } else if (vocab.is_array()) {
      for (const auto& token : vocab)
        vocab_.push_back(token.is_string() ? std::optional<std::string>(token.get<std::string>()) : std::nullopt);
    } else {
      throw TypeError("vocab must be a list");
    }
    national_mappings_ = normalize_national_mappings(gen_, config_.at("national_mappings"));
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
    const double seq_value = std::trunc(seq.get<double>());
    // Integer values are range-checked exactly; unsigned values above INT64_MAX are clamped first
    // so they fail the range test. Fractional values are truncated: 12.7 gives 12, while NaN,
    // infinity or out-of-range values are refused.
    if (seq.is_number_integer()) {
      const int64_t v = seq.is_number_unsigned() && seq.get<uint64_t>() > INT64_MAX ? INT64_MAX : seq.get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) throw ValueError("max_seq_length out of range");
      max_seq_length_ = static_cast<int32_t>(v);
    } else {
      if (!std::isfinite(seq_value) || seq_value < INT32_MIN || seq_value > INT32_MAX)
        throw ValueError("max_seq_length out of range");
      max_seq_length_ = static_cast<int32_t>(seq_value);
    }
    checking.clear();

    // Needs the vocab and mappings read above. Under older rules, an invalid initial region makes
    // construction fail here.
    auto state = make_region_state(initial_region_);
    {
      std::lock_guard lock(region_mutex_);
      region_state_ = std::move(state);
    }

    if (verbose_ >= 1) print("Initializing runtime...");
    watch.restart();
    initialize_backend();
    if (verbose_ >= 1) print("Ready in " + format_fixed(watch.seconds(), 2) + "s");
    // Set last, so predict and set_region refuse a recogniser whose load failed part way.
    initialized_ = true;
  } catch (const Ort::Exception& e) {
    models::discard_cached_file(model_file, e.what());
    throw RuntimeError(std::string(gen_.load_failure));
  } catch (const models::ModelNotFetched& e) {
    // Which file, from where and why: the caller can tell a wrong address
    // from a missing file without reading standard error.
    throw RuntimeError(std::string(gen_.load_failure) + ": " + e.cause());
  } catch (const std::exception& e) {
    if (!checking.empty()) models::discard_cached_file(checking, e.what());
    throw RuntimeError(std::string(gen_.load_failure));
  } catch (...) {
    throw RuntimeError(std::string(gen_.load_failure));
  }
}

void za_anpr_ocr_v1x_base::initialize_backend() {
  // The recognisers know "cpu" and "dml"; any other name, or none, takes the
  // automatic order.
  const std::string name = backend_.value_or("auto");
  // For example, "cuda" or an absent backend both select "auto".
  const std::string known = name == "cpu" || name == "dml" ? name : "auto";
  ort::SessionConfig config;
  // The generation's provider order for that name is narrowed to the providers this runtime
  // offers.
  config.providers = inference::usable_providers(inference::providers_for(known), ort::available_providers());
  *session_ = ort::create_session(model_bytes_.data(), model_bytes_.size(), config);
  if (verbose_ >= 1) print("Backend: " + or_none(backend_) + ", Provider: " + provider());
}

const std::string& za_anpr_ocr_v1x_base::provider() const {
  static const std::string none;
  // An empty provider list yields the empty text.
  return session_->providers.empty() ? none : session_->providers.front();
}

void za_anpr_ocr_v1x_base::print(const std::string& message) const {
  print_coloured_line(gen_.colour, std::string(gen_.tag) + message);
}

std::string za_anpr_ocr_v1x_base::type_name() const {
  return std::string(gen_.type_name);
}

// ---------------------------------------------------------------- prediction

// One region for the whole call, whatever set_region does meanwhile.
PlateReading za_anpr_ocr_v1x_base::predict(const imaging::Picture& plate) {
  if (!initialized_) throw RuntimeError("Not initialized");
  // One snapshot of the region is used for the whole call, so a concurrent set_region does not
  // split one batch.
  return predict_batch_impl({&plate.mat()}, *region_snapshot()).front();
}

PlateReading za_anpr_ocr_v1x_base::predict(const cv::Mat& crop) {
  if (!initialized_) throw RuntimeError("Not initialized");
  return predict_batch_impl({&crop}, *region_snapshot()).front();
}

std::vector<PlateReading> za_anpr_ocr_v1x_base::predict(const std::vector<cv::Mat>& crops) {
  if (!initialized_) throw RuntimeError("Not initialized");
  return predict_crops(crops, *region_snapshot());
}

std::vector<PlateReading> za_anpr_ocr_v1x_base::predict_crops(const std::vector<cv::Mat>& crops,
                                                              const RegionState& region) {
  // An empty batch returns without touching the scratch buffers or running the model.
  if (crops.empty()) return {};
  std::vector<const cv::Mat*> refs;
  refs.reserve(crops.size());
  for (const auto& c : crops) refs.push_back(&c);
  return predict_batch_impl(refs, region);
}

PlateReading PinnedRegionReader::predict(const imaging::Picture& plate) {
  return recogniser_->predict_batch_impl({&plate.mat()}, *region_).front();
}

PlateReading PinnedRegionReader::predict(const cv::Mat& crop) {
  return recogniser_->predict_batch_impl({&crop}, *region_).front();
}

std::vector<PlateReading> PinnedRegionReader::predict(const std::vector<cv::Mat>& crops) {
  return recogniser_->predict_crops(crops, *region_);
}

std::vector<float> za_anpr_ocr_v1x_base::preprocess_batch(const std::vector<cv::Mat>& crops) const {
  std::vector<const cv::Mat*> refs;
  for (const auto& c : crops) refs.push_back(&c);
  std::vector<float> tensor;
  cv::Mat resized, pass;
  preprocess(refs, tensor, resized, pass);
  return tensor;
}

void za_anpr_ocr_v1x_base::preprocess(const std::vector<const cv::Mat*>& crops, std::vector<float>& tensor,
                                      cv::Mat& resized, cv::Mat& pass) const {
  // Only the first two entries are used, as height and width; each must lie in 1..65535.
  if (input_size_.size() < 2) throw ValueError("input_size must hold a height and a width");
  const int64_t H = input_size_[0], W = input_size_[1];
  if (H <= 0 || W <= 0 || H > 65535 || W > 65535) throw ValueError("input_size out of range");
  // Under latest_rules, bytes are only scaled to 0..1; otherwise each channel's mean is subtracted
  // and the result divided by its std.
  const bool normalise = !gen_.latest_rules;
  float mean[3] = {0, 0, 0}, std_dev[3] = {1, 1, 1};
  if (normalise) {
    if ((mean_.size() != 1 && mean_.size() != 3) || (std_.size() != 1 && std_.size() != 3))
      throw ValueError("mean and std must hold one value or one per channel");
    for (int c = 0; c < 3; ++c) {
      // A single value serves all three channels.
      mean[c] = mean_[mean_.size() == 1 ? 0 : c];
      std_dev[c] = std_[std_.size() == 1 ? 0 : c];
    }
  }
  // Every output value depends only on the byte and its plane: a table of
  // 3 x 256 values gives exactly what the per-pixel arithmetic would.
  float table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < 256; ++b) {
      // For example, byte 255 with mean 0.5 and std 0.5 gives (1 - 0.5) / 0.5 = 1.
      float v = static_cast<float>(b) / 255.0f;
      if (normalise) v = (v - mean[c]) / std_dev[c];
      table[c][b] = v;
    }
  const std::size_t plane = static_cast<std::size_t>(H * W);
  // Every value is written below: the vector only grows.
  tensor.resize(crops.size() * 3 * plane);
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const cv::Mat& crop = *crops[i];
    // Type and emptiness are checked per crop before resizing; a bad crop anywhere fails the whole
    // batch.
    if (crop.type() != CV_8UC3 || crop.dims != 2)
      throw ValueError("a plate crop must be an H x W x 3 byte array");
    if (crop.empty()) throw ValueError("a plate crop must not be empty");
    imaging::resize_into(crop, static_cast<int>(W), static_cast<int>(H), imaging::Filter::Bilinear, resized, pass);
    // Plane c takes the channel from the other end: B,G,R in, R,G,B out.
    float* out = tensor.data() + i * 3 * plane;
    for (int c = 0; c < 3; ++c) {
      const float* lut = table[c];
      float* dst = out + c * plane;
      for (int64_t y = 0; y < H; ++y) {
        // Offset 2 - c reads R for plane 0 and B for plane 2; src[3 * x] then steps one pixel at a
        // time.
        const uint8_t* src = resized.ptr<uint8_t>(static_cast<int>(y)) + (2 - c);
        for (int64_t x = 0; x < W; ++x) dst[y * W + x] = lut[src[3 * x]];
      }
    }
  }
}

std::vector<PlateReading> za_anpr_ocr_v1x_base::predict_batch_impl(const std::vector<const cv::Mat*>& crops,
                                                                   const RegionState& region) {
  auto& s = scratch();
  std::vector<float>& tensor = s.tensor;
  preprocess(crops, tensor, s.resized, s.pass);
  const int64_t n = static_cast<int64_t>(crops.size());
  const inference::Output output =
      inference::run_first(*session_, {inference::Input(tensor, {n, 3, input_size_[0], input_size_[1]})});
  if (!output.is_tensor()) throw RuntimeError("the model gave no scores");
  if (output.element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw RuntimeError("the model's scores are not float32");
  const auto& out_shape = output.shape();
  // A batch dimension larger than n is tolerated; only the first n rows are read.
  if (out_shape.size() != 3 || out_shape[0] < n)
    throw RuntimeError("the model's scores are not N x T x V for the crops given");
  const int64_t steps = out_shape[1], width = out_shape[2];
  const float* scores = output.floats().data();
  std::vector<PlateReading> readings;
  readings.reserve(crops.size());
  for (int64_t i = 0; i < n; ++i)
    readings.push_back(postprocess_single(scores + i * steps * width, steps, width, *region.allowed));
  return readings;
}

PlateReading za_anpr_ocr_v1x_base::postprocess_single(const float* scores, int64_t steps, int64_t width,
                                                      const IndexList& allowed) const {
  auto& s = scratch();
  s.probs.resize(static_cast<std::size_t>(width));
  s.masked.resize(static_cast<std::size_t>(width));
  s.ids.clear();
  float confidence = 1.0f;
  // Fails the way an argmax over an empty row would, but only if at least one step exists.
  if (steps > 0 && width == 0) throw ValueError("attempt to get argmax of an empty sequence");
  for (int64_t t = 0; t < steps; ++t) {
    const float* row = scores + t * width;
    float* p = s.probs.data();
    softmax_f32(row, width, p);

    float* m = s.masked.data();
    std::fill(m, m + width, 0.0f);
    // Indices at or beyond width are skipped, and negative ones count from the end, so -1 means
    // width - 1; indices below -width throw.
    for (int64_t j : allowed) {
      if (j >= width) continue;
      if (j < 0) {
        if (j + width < 0) throw ValueError("allowed index " + std::to_string(j) + " is out of bounds");
        j += width;
      }
      m[j] = p[j];
    }
    const float masked_total = pairwise_sum(m, width);
    const float* chosen_from = p;
    // If the allowed indices carry no probability, the unmasked softmax is used instead. Otherwise
    // the mask is renormalised: allowed probabilities 0.2 and 0.3 become 0.4 and 0.6.
    if (masked_total > 0.0f) {
      for (int64_t j = 0; j < width; ++j) m[j] = m[j] / masked_total;
      chosen_from = m;
    }
    const int64_t k = argmax_f32(chosen_from, width);
    // Every step's chosen probability counts, including the end step and skipped special ids; for
    // example, 0.9 x 0.8 x 0.95 = 0.684 gives 68 after truncation.
    confidence = confidence * chosen_from[k];
    if (k == eos_id) break;
    if (k == pad_id || k == bos_id || k == unk_id) continue;
    s.ids.push_back(k);
  }
  const double percent = static_cast<double>(confidence) * 100.0;
  if (std::isnan(percent)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(percent)) throw ValueError("cannot convert float infinity to integer");
  // Truncation toward zero, so a confidence of 0.999 reports 99.
  return PlateReading{decode_indices(s.ids), static_cast<int>(std::trunc(percent))};
}

std::string za_anpr_ocr_v1x_base::decode_indices(const std::vector<int64_t>& ids) const {
  // A null vocab with no ids decodes to the empty text instead of failing.
  if (vocab_null_ && !ids.empty()) throw TypeError("the model's vocab is None");
  std::string text;
  for (int64_t id : ids) {
    // Ids outside the vocab are dropped silently; only in-range non-text entries throw.
    if (id < 0 || id >= static_cast<int64_t>(vocab_.size())) continue;
    const auto& token = vocab_[static_cast<std::size_t>(id)];
    if (!token) throw TypeError("vocab entry " + std::to_string(id) + " is not a text");
    text += *token;
  }
  return text;
}

// ---------------------------------------------------------------- factory

void announce(const Generation& gen, const std::optional<std::string>& model,
              const std::optional<std::string>& region, const std::optional<std::string>& backend) {
  // Reads the verbosity afresh, so an out-of-range ZANTREL_VERBOSE fails with OverflowError here
  // too.
  if (strict_verbosity_level() < 1) return;
  auto print = [&gen](const std::string& message) {
    print_coloured_line(gen.colour, std::string(gen.tag) + message);
  };
  print(std::string(gen.banner));
  print("Model: " + or_none(model) + ", Region: " + or_none(region) + ", Backend: " + or_none(backend));
}

}  // namespace zantrel::ocr
