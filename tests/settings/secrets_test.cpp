// Which settings keys are secrets, and the masked settings tree.
#include "settings/secrets.h"

#include <gtest/gtest.h>

#include "fixtures/secret_settings.h"

namespace zantrel::settings {
namespace {

TEST(Secrets, SecretKeyNames) {
  for (const char* key : {"api_secret", "API_KEY", "keyfile", "signature", "Password", "hf_token", "SECRET"})
    EXPECT_TRUE(is_secret_key(key)) << key;
  for (const char* key : {"user_id", "backend", "model_path", "enabled", "sig", "pass"})
    EXPECT_FALSE(is_secret_key(key)) << key;
}

TEST(Secrets, MaskedTreeHidesEverySecretAndKeepsTheRest) {
  Json tree = Json::object();
  tree["server"]["host"] = "127.0.0.1";
  testkit::secret_settings::plant(tree);
  const Json masked = masked_settings(tree);
  testkit::secret_settings::expect_masked(dump_compact(masked));
  EXPECT_EQ(masked.begin().key(), "server") << "keys keep their order";
  EXPECT_EQ(masked["server"]["host"], "127.0.0.1");
  EXPECT_EQ(masked_settings(Json("text")), "text");  // not a tree: as it is
}

}  // namespace
}  // namespace zantrel::settings
