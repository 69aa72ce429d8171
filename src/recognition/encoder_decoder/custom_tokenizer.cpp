/*
 * Keeps the id-to-text table, with the four special tokens ahead of the vocabulary, and turns id
 * sequences back into plate text.
 */
#include "recognition/encoder_decoder/custom_tokenizer.h"

#include "common/errors.h"

namespace zantrel::plate_ocr {

CustomTokenizer::CustomTokenizer(std::vector<std::string> vocab, int64_t max_len) : max_len_(max_len) {
  tokens_.reserve(vocab.size() + kFirstVocabId);
  // The special tokens take ids 0 to 3, so vocabulary entry i lands at id 4 + i.
  tokens_ = {"<pad>", "<s>", "</s>", "<unk>"};
  for (auto& entry : vocab) tokens_.push_back(std::move(entry));
}

const std::string& CustomTokenizer::token(int64_t id) const {
  if (id < 0 || id >= vocab_size())
    throw ValueError("Token id " + std::to_string(id) + " is outside the vocabulary of " +
                     std::to_string(vocab_size()) + " ids");
  return tokens_[static_cast<size_t>(id)];
}

std::string CustomTokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string text;
  for (int64_t id : ids) {
    // The end check comes before token(), so ids after the first end id are never checked: {5, 2,
    // 999} decodes without throwing.
    if (id == kEosId) break;
    const std::string& t = token(id);
    if (id == kPadId || id == kBosId || id == kUnkId) continue;
    text += t;
  }
  return text;
}

}  // namespace zantrel::plate_ocr
