/*
 * Matches keys case-blind against fixed substrings, and rebuilds a settings tree recursively so
 * that each secret key's value becomes "***".
 */
#include "settings/secrets.h"

#include "common/ascii.h"

namespace zantrel::settings {

bool is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  // The matched words may appear anywhere in the key, so "monkey" also counts as secret.
  for (const char* word : {"secret", "key", "signature", "password", "token"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Json masked_settings(const Json& tree) {
  if (tree.is_array()) {
    Json out = Json::array();
    for (const Json& item : tree) out.push_back(masked_settings(item));
    return out;
  }
  // Scalars come back as they are, so recursion stops at them.
  if (!tree.is_object()) return tree;
  Json out = Json::object();
  for (const auto& [key, value] : tree.items()) out[key] = is_secret_key(key) ? Json("***") : masked_settings(value);
  return out;
}

}  // namespace zantrel::settings
