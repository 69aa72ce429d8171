#pragma once
// CustomTokenizer: maps the encoder-decoder recogniser's token ids to plate
// text.
//
// Id layout (the decoder model's output positions use the same numbering):
//   0  "<pad>"  fill value of fixed-width id rows      (pad_token_id)
//   1  "<s>"    begin of every decoded sequence        (bos_token_id)
//   2  "</s>"   end of the text                        (eos_token_id)
//   3  "<unk>"  a character outside the vocabulary
//   4 + i       entry i of the configuration's vocabulary, in its order
//
// decode() concatenates the vocabulary entries of the ids, leaves out the
// pad, begin and unknown ids and stops at the first end id, so both the
// greedy ids (ending with the end id) and a whole beam row (starting with the
// begin id) decode to the plate text. An id beyond the vocabulary throws
// ValueError. max_len is the longest id sequence the model was built for;
// it is kept for callers and does not limit decode().
#include <cstdint>
#include <string>
#include <vector>

namespace zantrel::plate_ocr {

class CustomTokenizer {
 public:
  static constexpr int64_t kPadId = 0;
  static constexpr int64_t kBosId = 1;
  static constexpr int64_t kEosId = 2;
  static constexpr int64_t kUnkId = 3;
  static constexpr int64_t kFirstVocabId = 4;

  CustomTokenizer(std::vector<std::string> vocab, int64_t max_len);

  int64_t bos_token_id() const { return kBosId; }
  int64_t eos_token_id() const { return kEosId; }
  int64_t pad_token_id() const { return kPadId; }
  int64_t unk_token_id() const { return kUnkId; }
  int64_t max_len() const { return max_len_; }

  // Number of ids: the four special ids plus the vocabulary.
  int64_t vocab_size() const { return static_cast<int64_t>(tokens_.size()); }
  // The token text of an id ("<s>" etc. for the special ids).
  const std::string& token(int64_t id) const;

  std::string decode(const std::vector<int64_t>& ids) const;

 private:
  std::vector<std::string> tokens_;
  int64_t max_len_;
};

}  // namespace zantrel::plate_ocr
