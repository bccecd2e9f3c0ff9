/*
 * Tests how driver metadata is decoded and which status and text each failure carries. The helpers
 * start from one complete identity and remove or replace a single key, so a case differs from a
 * valid call only where it means to. Failures are rows of one table run by one loop; rows with two
 * faults pin down which is reported first.
 */
#include "link/metadata.h"

#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/status_error.h"

namespace zolvex::link {
namespace {

using grpcsrv::Metadata;

// The loop variable is unsigned because a negative char would index outside kHex after the shift.
// The byte 0xE9, the first of "驱", becomes 'e' and '9'.
std::string Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// A driver's complete identity, hex-encoded as drivers send it.
Metadata Identity() {
  return Metadata{{"projectid", Hex("proj-1")},
                  {"driverid", Hex("modbus")},
                  {"drivername", Hex("Modbus 驱动")},
                  {"serviceid", Hex("65a1b2c3d4e5f60718293a4b")},
                  {"user-agent", "grpc-c++"}};
}

// Returns a changed copy; each call builds a new Identity(), so cases cannot affect one another.
Metadata Without(std::string_view key) {
  Metadata metadata = Identity();
  metadata.erase(std::string(key));
  return metadata;
}

// The old entry is removed first. Only the first value of a key counts, so a value added beside
// the old one might never be read.
Metadata With(std::string_view key, std::string value) {
  Metadata metadata = Without(key);
  metadata.emplace(std::string(key), std::move(value));
  return metadata;
}

TEST(GetMetaDataTest, DecodesTheFourEntries) {
  auto got = GetMetaData(Identity());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (MetaData{.project_id = "proj-1",
                            .driver_id = "modbus",
                            .driver_name = "Modbus 驱动",
                            .service_id = "65a1b2c3d4e5f60718293a4b"}));
}

TEST(GetMetaDataTest, OnlyTheFirstValueOfAKeyCounts) {
  // The second value is not hexadecimal on purpose: if it were read at all, the call would fail
  // and not just return another id.
  Metadata metadata = Without("projectid");
  metadata.emplace("projectid", Hex("first"));
  metadata.emplace("projectid", "not hex at all");
  auto got = GetMetaData(metadata);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->project_id, "first");
}

TEST(GetMetaDataTest, UpperCaseHexDigitsAreAccepted) {
  // The digits D and F take the upper case branch of HexDigit: 4D is 'M' and 6F is 'o'.
  auto got = GetMetaData(With("drivername", "4D6F64627573"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->driver_name, "Modbus");
}

TEST(GetMetaDataTest, FailuresCarryTheirStatusAndText) {
  // One row of the failure table. `prefix` is for rows that pin only the label and leave the
  // reason after it open, such as the wording that comes from ValidateProjectId.
  struct Case {
    const char* name;
    std::optional<Metadata> metadata;
    int code;
    std::string text;  // exact, or the beginning when `prefix` is set
    bool prefix = false;
  };
  // The rows built by a lambda need two changes to the identity, which With and Without cannot
  // make in one call.
  const std::vector<Case> cases = {
      {"no metadata at all", std::nullopt, grpc::StatusCode::DATA_LOSS, "无法获取元数据"},
      {"project missing", Without("projectid"), grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"driver id missing", Without("driverid"), grpc::StatusCode::NOT_FOUND, "驱动id为空"},
      {"service id missing", Without("serviceid"), grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"driver name missing", Without("drivername"), grpc::StatusCode::NOT_FOUND, "驱动名称为空"},
      // Absence is checked before decoding: a bad project and a missing service id report the
      // missing key.
      {"missing key wins over a bad value",
       [] {
         // "zz" alone would give UNAVAILABLE with the project label. Getting NOT_FOUND for the
         // service id shows that all the lookups come before any decoding.
         Metadata m = With("projectid", "zz");
         m.erase("serviceid");
         return m;
       }(),
       grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"odd number of digits in the project", With("projectid", "abc"),
       grpc::StatusCode::UNAVAILABLE, "项目id,odd length hex string"},
      // A project id that cannot name a database or schema ("a.b" and an empty one).
      {"project id with a dot", With("projectid", Hex("a.b")), grpc::StatusCode::INVALID_ARGUMENT,
       "项目id,", true},
      {"empty project id", With("projectid", ""), grpc::StatusCode::INVALID_ARGUMENT, "项目id,",
       true},
      {"bad digit in the service id", With("serviceid", "0g"), grpc::StatusCode::UNAVAILABLE,
       "服务id,invalid byte: U+0067 'g'"},
      {"bad digit in the driver id", With("driverid", "xx"), grpc::StatusCode::UNAVAILABLE,
       "驱动id,", true},
      {"bad digit in the driver name", With("drivername", "abc!"), grpc::StatusCode::UNAVAILABLE,
       "驱动name,invalid byte: U+0021 '!'"},
      // Decoding order is project, service, driver id, driver name.
      {"service id decoded before driver id",
       [] {
         // Both values are bad, so the label in the error tells which was decoded first. The
         // lookups go the other way round, driver id before service id, so the two orders need
         // separate rows.
         Metadata m = With("driverid", "x");
         m.erase("serviceid");
         m.emplace("serviceid", "y");
         return m;
       }(),
       grpc::StatusCode::UNAVAILABLE, "服务id,", true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported inside this pass of the loop.
    SCOPED_TRACE(c.name);
    auto got = GetMetaData(c.metadata);
    // Fatal, so error() is not called on a success; it also ends the test, and the later rows do
    // not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(grpcsrv::StatusCodeOf(got.error()), c.code);
    if (c.prefix) {
      // The actual text is streamed because EXPECT_TRUE by itself would report only a false
      // condition.
      EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

// Neither loop runs and a length of 0 is even, so empty text is a success. That is why an empty
// project id fails later, in its own check, and not as bad hexadecimal.
TEST(DecodeHexTest, EmptyTextIsEmpty) {
  auto got = DecodeHex("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace zolvex::link
