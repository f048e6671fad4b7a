/*
 * Compares connection request and acceptance contents with exact strings: a fixed marker followed
 * by JSON whose optional keys appear only when a value was passed. Key order and spacing count,
 * since the whole text is compared.
 */
#include "delivery/connection_payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::delivery {
namespace {

TEST(ConnectionPayloads, RequestWritesOnlyThePresentKeysInOrder) {
  const std::vector<std::uint8_t> key_package{1, 2, 255};
  const std::vector<std::uint8_t> empty_package;
  struct Case {
    std::optional<ByteView> key_package;
    std::optional<std::string_view> initial_message;
    std::string expected;
  };
  // Absent and empty are different: nullopt drops the key, while an empty package writes [] and an
  // empty message writes "". The quotes in the sender name have to come out escaped, or the JSON
  // would end early.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"(__CONN_REQ__{"sender_name":"Al \"A\"","timestamp_ms":1700000000123})"},
      {ByteView(key_package), std::nullopt,
       R"(__CONN_REQ__{"sender_name":"Al \"A\"","timestamp_ms":1700000000123,"key_package":[1,2,255]})"},
      {std::nullopt, "hi",
       R"(__CONN_REQ__{"sender_name":"Al \"A\"","timestamp_ms":1700000000123,"initial_message":"hi"})"},
      {ByteView(empty_package), "",
       R"(__CONN_REQ__{"sender_name":"Al \"A\"","timestamp_ms":1700000000123,"key_package":[],"initial_message":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_request_content("Al \"A\"", 1'700'000'000'123, c.key_package, c.initial_message), c.expected);
  }
}

TEST(ConnectionPayloads, AcceptanceLeavesOutAnAbsentKeyPackage) {
  const std::vector<std::uint8_t> key_package{0, 9};
  EXPECT_EQ(connection_accepted_content("Bo", 5, std::nullopt), R"(__CONN_ACC__{"accepted_by_name":"Bo","timestamp_ms":5})");
  // Bytes are written as decimal numbers in an array, zero included.
  EXPECT_EQ(connection_accepted_content("Bo", 5, ByteView(key_package)),
            R"(__CONN_ACC__{"accepted_by_name":"Bo","timestamp_ms":5,"key_package":[0,9]})");
}

}  // namespace
}  // namespace velkor::delivery
