#pragma once
// Which settings are secrets, and the settings tree with them hidden.
//
// A settings key names a secret when it holds "secret", "key", "signature",
// "password" or "token" in any letter case ("api_secret", "API_KEY",
// "hf_token", "admin_password", ...). Every copy of the settings that leaves
// the process or its settings file -- the GET /api/config answer, the
// environment of a foreground server -- is masked_settings of the tree, so
// one rule decides what is hidden everywhere.
#include <string_view>

#include "common/json.h"

namespace zantrel::settings {

bool is_secret_key(std::string_view key);

// The tree with every value under a secret key, at any depth, in any
// section and inside lists, replaced by "***" (whatever the value: a text,
// an empty text, a list, a mapping); everything else as it is, keys in
// their order.
Json masked_settings(const Json& tree);

}  // namespace zantrel::settings
