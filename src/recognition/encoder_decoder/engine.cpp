/*
 * Plate recogniser built from an encoder model and a decoder model. Construction parses the YAML
 * configuration into the tokenizer and max_seq_length, builds the image preparation from a second
 * YAML source, then creates both runtime sessions, and `failure` records which input failed. A
 * prediction prepares the picture, runs the encoder once, and feeds the growing id list back into
 * the decoder. It either keeps the single most probable id at each step, or keeps a beam of rows
 * through beam_step and best_row. Any failure during a prediction reaches callers only as an
 * EngineError code.
 */
#include "recognition/encoder_decoder/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "common/console.h"
#include "common/files.h"
#include "common/stopwatch.h"
#include "inference/float32_math.h"
#include "inference/onnx_runtime.h"
#include "inference/providers.h"
#include "inference/run.h"
#include "common/text_format.h"
#include "common/yaml.h"
#include "recognition/image_prep/config_values.h"

namespace zantrel::plate_ocr {

namespace detail {

// Each row proposes its W most probable next ids, scored as the row's score plus the plain
// probability (not a log); the W best of these W x W candidates become the new rows. Example with
// W 2, both rows at score 0, row 0 probabilities {0.1, 0.6, 0.3} and row 1 {0.5, 0.2, 0.3}: the
// candidates 0.3, 0.6, 0.3, 0.5 give next[0] as row 1 plus id 0 (0.5) and next[1] as row 0 plus id
// 1 (0.6).
std::vector<BeamRow> beam_step(const std::vector<BeamRow>& rows, const std::vector<std::vector<float>>& probs,
                               int64_t eos_id) {
  struct Candidate {
    float score;
    int64_t id;
    std::size_t parent;
    float prob;
  };
  const std::size_t W = rows.size();
  if (probs.size() != W) throw RuntimeError("one probability vector per row is needed");
  std::vector<Candidate> candidates;
  candidates.reserve(W * W);
  std::vector<std::size_t> order;
  for (std::size_t b = 0; b < W; ++b) {
    const std::vector<float>& p = probs[b];
    // With fewer probabilities than W, partial_sort's middle would lie past the end.
    if (W > p.size()) throw RuntimeError("beam width exceeds the vocabulary");
    // The W most probable ids, appended in ascending order of probability.
    order.resize(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(W), order.end(),
                      [&](std::size_t a, std::size_t c) { return p[a] != p[c] ? p[a] > p[c] : a < c; });
    // Counting k down appends the W ids from least to most probable; among equal probabilities the
    // lower id ranks as more probable.
    for (std::size_t k = W; k-- > 0;) {
      const std::size_t id = order[k];
      candidates.push_back(Candidate{rows[b].score + p[id], static_cast<int64_t>(id), b, p[id]});
    }
  }
  // The W best candidates, then ascending by score.
  order.resize(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(W), order.end(),
                    [&](std::size_t a, std::size_t c) {
                      return candidates[a].score != candidates[c].score ? candidates[a].score > candidates[c].score
                                                                        : a < c;
                    });
  // New rows continue their parents as they were before this step.
  std::vector<BeamRow> next(W);
  for (std::size_t k = 0; k < W; ++k) {
    // Reading order from W - 1 down puts the W-th best in next[0] and the best in next[W - 1], so
    // rows come out ascending by score.
    const Candidate& c = candidates[order[W - 1 - k]];
    const BeamRow& parent = rows[c.parent];
    BeamRow& row = next[k];
    row.ids.reserve(parent.ids.size() + 1);
    row.ids = parent.ids;
    row.ids.push_back(c.id);
    row.score = c.score;
    // A row stays ended once any of its ids is the end id; its product then stops changing while
    // its score keeps growing. Example: product 0.9 with the end id chosen at 0.8 gives 0.72, and
    // later steps leave it at 0.72.
    row.ended = parent.ended || c.id == eos_id;
    row.product = parent.ended ? parent.product : parent.product * c.prob;
  }
  return next;
}

std::size_t best_row(const std::vector<BeamRow>& rows) {
  if (rows.empty()) throw RuntimeError("no rows");
  std::size_t best = 0;
  // Strict > keeps the first row among equal highest scores.
  for (std::size_t b = 1; b < rows.size(); ++b)
    if (rows[b].score > rows[best].score) best = b;
  return best;
}

void print_ocr(std::string_view message) {
  std::string line("[OCR] ");
  line += message;
  print_coloured_line(ansi::red, line);
}

}  // namespace detail

namespace {

std::string read_text_file(const std::string& path) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    // Only a failure to open the file gets the errno form "[Errno n] message: 'path'"; a failure
    // at any later step gets a plain could-not-read text.
    if (e.step() != FileError::Step::open) throw RuntimeError("Could not read '" + path + "'");
    const int err = e.code().value();
    throw RuntimeError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
  }
}

// The elements of the configuration's vocabulary as texts, taken the way a
// list is made from the value: a list's elements, a text's characters, a
// map's keys.
std::vector<std::string> vocabulary_texts(const Json& value) {
  std::vector<std::string> out;
  // Numbers and truth values in a list become their display text; null, nested lists and maps in
  // it throw TypeError.
  auto entry_text = [](const Json& v) -> std::string {
    if (v.is_string() || v.is_number() || v.is_boolean()) return image_prep::display(v);
    throw TypeError("VoCab entries must be texts, not '" + image_prep::kind_name(v) + "'");
  };
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(entry_text(v));
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Splits the text on UTF-8 code points, as DotMap does for pair texts, so a two-byte character
    // is one entry.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      out.push_back(s.substr(i, n));
      i += n;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
  } else {
    throw TypeError("'" + image_prep::kind_name(value) + "' object is not iterable");
  }
  return out;
}

// max_seq_length as an integer; anything else fails the decoding.
int64_t integer_setting(const Json& v) {
  if (!image_prep::is_integer(v)) throw TypeError("'" + image_prep::kind_name(v) + "' object cannot be interpreted as an integer");
  return image_prep::to_int(v);
}

// The prepared picture, checked: item 0 of pixel_values, a rank-3 float array.
image_prep::FloatTensor prepare(const za_anpr_r& engine, const imaging::Picture& image) {
  if (!engine.feature_extractor2) throw RuntimeError("no image preparation");
  image_prep::ProcessorOutput prepared = (*engine.feature_extractor2)(image);
  if (prepared.pixel_values.empty()) throw RuntimeError("pixel_values is empty");
  // Only the first prepared picture is used; encode() adds the batch axis itself.
  image_prep::FloatTensor t = std::move(prepared.pixel_values[0]);
  if (t.shape.size() != 3) throw RuntimeError("pixel_values must have three axes");
  return t;
}

// One encoder run on the prepared picture with a leading batch axis.
inference::Output encode(const za_anpr_r& engine, const image_prep::FloatTensor& pixels) {
  if (!engine.encoder_session) throw RuntimeError("no encoder session");
  // The prepared picture's three axes (a, b, c) are sent as (1, a, b, c).
  return inference::run_first(
      *engine.encoder_session,
      {inference::Input(pixels.data, {1, pixels.shape[0], pixels.shape[1], pixels.shape[2]}).named("pixel_values")});
}

// One decoder run; returns the probabilities at the last position.
std::vector<float> next_token_probabilities(const za_anpr_r& engine, const std::vector<int64_t>& ids,
                                            const inference::Output& hidden) {
  if (!engine.decoder_session) throw RuntimeError("no decoder session");
  // The decoder gets the whole id list on every call, with no state carried between calls, so each
  // step reruns over all ids so far.
  const inference::Output out = inference::run_first(
      *engine.decoder_session,
      {inference::Input(ids, {1, static_cast<int64_t>(ids.size())}).named("input_ids"),
       inference::Input(hidden).named("encoder_hidden_states")});
  if (!out.is_tensor()) throw RuntimeError("decoder output is not a tensor");
  if (out.element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw RuntimeError("logits are not float32");
  const auto& dims = out.shape();
  if (dims.size() != 3 || dims[0] < 1 || dims[1] < 1) throw RuntimeError("logits are not 1 x n x vocabulary");
  const int64_t vocab = dims[2];
  if (vocab < 1) throw RuntimeError("logits are empty");
  // Only batch row 0 is read: the last position starts at (n - 1) x vocabulary, so n 3 and a
  // vocabulary of 40 give offset 80.
  const float* row = out.floats().data() + (dims[1] - 1) * vocab;
  std::vector<float> probs = softmax_f32(std::span<const float>(row, static_cast<std::size_t>(vocab)));
  for (float p : probs)
    if (std::isnan(p)) throw RuntimeError("probabilities hold NaN");
  return probs;
}

int32_t to_int32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw RuntimeError("value does not fit a 32-bit integer");
  return static_cast<int32_t>(v);
}

int percent_of(float confidence) {
  const double pct = static_cast<double>(confidence) * 100.0;
  if (!std::isfinite(pct)) throw RuntimeError("confidence is not finite");
  // Truncation, not rounding: a confidence of 0.8765 gives 87.
  return to_int32(static_cast<int64_t>(std::trunc(pct)));
}

}  // namespace

za_anpr_r::za_anpr_r(const Source& cfg_path_byte, const Source& feature_extractor_path_byte,
                     const Source& encoder_path_byte, const Source& decoder_path_byte, int verbose,
                     LoadFailure* failure) {
  // 0 while the configuration is read and 1 for the image preparation; load_model reports 2 for
  // the encoder and 3 for the decoder.
  int input = 0;  // the input being read, for `failure`
  try {
    cfg = ut_load_yaml(cfg_path_byte);
    {
      std::vector<std::string> vocab = vocabulary_texts(cfg->attr("VoCab"));
      const Json& max_len = cfg->attr("max_seq_length");
      // A non-integer max_seq_length fails here, at load, and not at the first prediction.
      if (!image_prep::is_integer(max_len))
        throw TypeError("max_len must be an integer, not '" + image_prep::kind_name(max_len) + "'");
      custom_tokenizer = std::make_shared<CustomTokenizer>(std::move(vocab), image_prep::to_int(max_len));
    }
    input = 1;
    feature_extractor2 =
        std::make_shared<image_prep::CustomImageProcessor>(ut_load_yaml(feature_extractor_path_byte).toDict());
  } catch (const std::exception& e) {
    // The message is recorded and the same exception is rethrown, so callers still see its own
    // kind.
    if (failure) *failure = {input, e.what()};
    throw;
  }

  if (verbose >= 1) detail::print_ocr("Loading encoder/decoder models...");
  const Stopwatch watch;
  try {
    auto sessions = load_model(encoder_path_byte, decoder_path_byte, failure);
    encoder_session = std::move(sessions.first);
    decoder_session = std::move(sessions.second);
  } catch (...) {
    // Every failure of load_model becomes MODEL_LOAD_FAILED; `failure` holds a message only when
    // the runtime itself refused a model, because only create sets it.
    throw EngineError("MODEL_LOAD_FAILED");
  }
  if (verbose >= 1) detail::print_ocr("Models loaded in " + format_fixed(watch.seconds(), 2) + " seconds");
}

DotMap za_anpr_r::ut_load_yaml(const Source& source) const {
  // A Source is either a path to read or the YAML text itself.
  const std::string text = source.is_path ? read_text_file(source.value) : source.value;
  return DotMap(yaml_load(text));
}

std::pair<SessionPtr, SessionPtr> za_anpr_r::load_model(const Source& encoder_path_byte,
                                                        const Source& decoder_path_byte, LoadFailure* failure) const {
  try {
    ort::SessionConfig config;
    // The providers wanted for "auto", narrowed to those the loaded runtime reports.
    config.providers = inference::usable_providers(inference::providers_for("auto"), ort::available_providers());
    auto create = [&](const Source& s, int input) {
      try {
        ort::Session session = s.is_path ? ort::create_session(std::filesystem::path(s.value), config)
                                         : ort::create_session(s.value.data(), s.value.size(), config);
        return std::make_shared<ort::Session>(std::move(session));
      } catch (const Ort::Exception& e) {  // the runtime refused this model
        if (failure) *failure = {input, e.what()};
        throw;
      }
    };
    // The encoder is created first, so a failing encoder stops the load before the decoder is
    // tried.
    SessionPtr encoder = create(encoder_path_byte, 2);
    SessionPtr decoder = create(decoder_path_byte, 3);
    return {std::move(encoder), std::move(decoder)};
  } catch (...) {
    throw EngineError("MODEL_LOAD_FAILED");
  }
}

PlateReading za_anpr_r::infer_image_to_text(const imaging::Picture& image) const {
  // Same as predict, except that an empty picture gives ValueError here instead of an EngineError
  // code.
  if (image.empty()) throw ValueError("Invalid input");
  return predict(image);
}

PlateReading za_anpr_r::predict(const imaging::Picture& image) const {
  if (image.empty()) throw EngineError("INVALID_INPUT_IMAGE");
  try {
    image_prep::FloatTensor pixels = prepare(*this, image);
    const inference::Output hidden = encode(*this, pixels);
    if (!custom_tokenizer || !cfg) throw RuntimeError("engine is incomplete");
    const CustomTokenizer& tokenizer = *custom_tokenizer;
    // The begin id seeds the decoder input but is not put in `chosen`, which is what gets decoded.
    std::vector<int64_t> ids{to_int32(tokenizer.bos_token_id())};
    float confidence = 1.0f;
    // There are at most max_seq_length decoder runs; a value of 0 or less runs none and gives
    // empty text at 100 percent.
    const int64_t steps = integer_setting(cfg->attr("max_seq_length"));
    std::vector<int64_t> chosen;
    for (int64_t step = 0; step < steps; ++step) {
      const std::vector<float> probs = next_token_probabilities(*this, ids, hidden);
      // The first of equal largest probabilities wins.
      const auto best = std::max_element(probs.begin(), probs.end());
      // The confidence multiplies every chosen probability, the end id's included: 0.9, 0.8 and
      // 0.95 give 0.684, reported as 68.
      confidence *= *best;
      const int32_t id = to_int32(best - probs.begin());
      chosen.push_back(id);
      // The end id stays in `chosen` so decode stops at it, but it is never fed back to the
      // decoder.
      if (id == tokenizer.eos_token_id()) break;
      ids.push_back(id);
    }
    std::string text = tokenizer.decode(chosen);
    return PlateReading{std::move(text), percent_of(confidence)};
  } catch (...) {
    // Every failure, whether a tokenizer ValueError, a missing key or a runtime error, reaches
    // callers only as this one code.
    throw EngineError("PROCESSING_FAILED");
  }
}

PlateReading za_anpr_r::predict_beam(const imaging::Picture& image) const {
  if (image.empty()) throw EngineError("INVALID_INPUT_IMAGE");
  try {
    if (!cfg) throw RuntimeError("no configuration");
    // num_beams is read before any model run, so a missing key fails without running the encoder.
    const int32_t width = to_int32(image_prep::to_int(cfg->attr("num_beams")));
    image_prep::FloatTensor pixels = prepare(*this, image);
    const inference::Output hidden = encode(*this, pixels);
    if (!custom_tokenizer) throw RuntimeError("no tokenizer");
    const CustomTokenizer& tokenizer = *custom_tokenizer;
    const int64_t bos = to_int32(tokenizer.bos_token_id());
    const int64_t max_len = integer_setting(cfg->attr("max_seq_length"));
    if (width < 1) throw RuntimeError("beam width must be at least 1");
    if (max_len < 1) throw RuntimeError("rows have no room for the begin id");
    const auto W = static_cast<std::size_t>(width);

    // All rows start alike: the begin id alone, score 0. Rows that chose the
    // end id are extended like the others (decoding stops at the first end
    // id), so all rows keep equal lengths and comparable scores.
    if (max_len == 1) {
      // No step: every row is the begin id alone.
      return PlateReading{tokenizer.decode({bos}), percent_of(1.0f)};
    }
    std::vector<int64_t> start{bos};
    // The first step needs one decoder run, since every row is still the begin id alone.
    std::vector<std::vector<float>> probs(1, next_token_probabilities(*this, start, hidden));
    if (W > probs[0].size()) throw RuntimeError("beam width exceeds the vocabulary");
    std::vector<detail::BeamRow> rows(W, detail::BeamRow{{bos}, 0.0f, 1.0f, false});
    probs.resize(W, probs[0]);
    // Each beam_step adds one id to rows that start at length 1, and the loop stops once rows hold
    // max_seq_length ids: with 4 it runs steps 1, 2 and 3.
    for (int64_t step = 1;; ++step) {
      rows = detail::beam_step(rows, probs, tokenizer.eos_token_id());
      if (step + 1 >= max_len) break;
      // The decoder is deterministic: rows holding the same ids share one run.
      for (std::size_t b = 0; b < W; ++b) {
        std::size_t same = 0;
        while (same < b && rows[same].ids != rows[b].ids) ++same;
        // Earlier rows are scanned for identical ids; a match reuses that row's probabilities
        // instead of another decoder run.
        probs[b] = same < b ? probs[same] : next_token_probabilities(*this, rows[b].ids, hidden);
      }
    }

    const std::size_t best = detail::best_row(rows);
    std::string text = tokenizer.decode(rows[best].ids);
    // The confidence is the best row's product, not its score, and the product leaves out
    // probabilities chosen after the row's end id.
    return PlateReading{std::move(text), percent_of(rows[best].product)};
  } catch (...) {
    throw EngineError("PROCESSING_FAILED");
  }
}

}  // namespace zantrel::plate_ocr
