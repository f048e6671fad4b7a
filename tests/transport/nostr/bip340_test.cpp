// The BIP-340 vectors through the signing primitives the events use.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nostr_test_support.h"
#include "platform/crypto/secp256k1.h"

namespace velkor::transport::nostr {
namespace {

using testing::unhex;
namespace crypto = platform::crypto;

// getline yields nothing after a final comma, so that empty field is added by hand: "a,b," gives
// "a", "b" and "". Quotes have no special meaning.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

TEST(Bip340Vectors, SignAndVerify) {
  std::stringstream csv(testing::read_vector_file("bip340/test-vectors.csv"));
  std::string line;
  std::getline(csv, line);  // header
  int count = 0;
  while (std::getline(csv, line)) {
    // Drops the carriage return of CRLF files, which would otherwise stick to the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto f = split_csv_line(line);
    ASSERT_GE(f.size(), 7u) << line;
    SCOPED_TRACE("vector " + f[0] + " " + (f.size() > 7 ? f[7] : ""));
    const Bytes public_key = unhex(f[2]);
    const Bytes message = unhex(f[4]);
    const Bytes signature = unhex(f[5]);
    // Rows without a secret key can only be verified. The others must also reproduce the public
    // key and, with the auxiliary bytes in f[3], the exact signature.
    if (!f[1].empty()) {
      const Bytes secret = unhex(f[1]);
      auto derived = crypto::secp256k1_xonly_public_key(secret);
      ASSERT_TRUE(derived.has_value());
      EXPECT_EQ(Bytes(derived->begin(), derived->end()), public_key);
      auto made = crypto::schnorr_sign(secret, message, unhex(f[3]));
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ(Bytes(made->begin(), made->end()), signature);
    }
    EXPECT_EQ(crypto::schnorr_verify(public_key, message, signature), f[6] == "TRUE");
    ++count;
  }
  // Guards against a cut or empty file, which would otherwise pass without checking anything.
  EXPECT_EQ(count, 19);
}

}  // namespace
}  // namespace velkor::transport::nostr
