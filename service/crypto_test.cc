// Codings and the forms of generated secrets.
#include "crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace tovara::service {
namespace {

TEST(Crypto, GeneratedSecretsHaveTheirForms) {
  ASSERT_TRUE(crypto_init());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = random_token(32);
    // 32 bytes are 256 bits, and at 6 bits per character that makes 43 characters without padding.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    std::string c = random_code(10);
    EXPECT_EQ(c.size(), 10u);
    // No look-alikes: 0/O, 1/I/L.
    EXPECT_EQ(c.find_first_of("0O1IL"), std::string::npos) << c;
    // Any repeat among the 50 tokens fails here.
    EXPECT_TRUE(seen.insert(t).second);
    // 12 bytes give 24 hex digits.
    EXPECT_EQ(random_hex(12).size(), 24u);
  }
  EXPECT_EQ(normalize_code(" abcd-efgh "), "ABCDEFGH");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*base64url_decode("eyJhIjoxfQ"), "{\"a\":1}");
}

TEST(Crypto, PasswordHashVerifies) {
  ASSERT_TRUE(crypto_init());
  // One pass over 8 MiB keeps the hash quick for a test.
  auto h = password_hash("senha certa", {1, 8u << 20});
  ASSERT_TRUE(h.has_value());
  // rfind at position 0 only checks that the string starts with the argon2id prefix.
  EXPECT_EQ(h->rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(password_verify(*h, "senha certa"));
  EXPECT_FALSE(password_verify(*h, "senha errada"));
  // A stored value that is no hash string is refused.
  EXPECT_FALSE(password_verify("lixo", "senha certa"));
}

}  // namespace
}  // namespace tovara::service
