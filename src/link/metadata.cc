/*
 * Turns the hex-encoded entries of a call's gRPC metadata into a driver identity and shortens
 * outside ids for log lines. GetMetaData first looks up all four keys, then checks the size of
 * each value and decodes it, and last applies the project id rule to the decoded text. The first
 * failure returns, so the order of these steps decides which error a caller sees. DecodeHex knows
 * no status codes; GetMetaData puts the field label and a status around its text.
 */
#include "link/metadata.h"

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "common/project_id.h"
#include "grpc/status_error.h"

namespace zolvex::link {
namespace {

// The -1 is what DecodeHex validates with; its second loop uses the values unchecked.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error NotFound(std::string text) {
  return grpcsrv::StatusError(grpc::StatusCode::NOT_FOUND, std::move(text));
}

}  // namespace

std::string ShortId(std::string_view id) {
  constexpr std::size_t kShown = 48;
  if (id.size() <= kShown) return std::string(id);
  // id[cut] is in range because the id is longer than kShown here. If a three-byte character
  // starts at byte 47, byte 48 is a continuation byte, so cut drops to 47 and the whole character
  // is left out.
  std::size_t cut = kShown;
  // Back to the first byte of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut)) + "...";
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Invalid digits are reported before an odd length, at the first offending position.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexDigit(text[i]) < 0) {
      // Unsigned, so that bytes from 0x80 up print as U+0080 to U+00FF and not as negative
      // numbers. It is one byte, not a decoded character.
      auto byte = static_cast<unsigned char>(text[i]);
      std::string why = fmt::format("invalid byte: U+{:04X}", byte);
      // Only printable ASCII is echoed; other bytes appear by number alone, which keeps control
      // characters out of the message.
      if (byte >= 0x20 && byte < 0x7f) why += fmt::format(" '{}'", static_cast<char>(byte));
      return Fail(Error(std::move(why)));
    }
  }
  // Reached only when every character is a digit: "abc" ends here, while "0g1" has already failed
  // on 'g'. An even length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return Fail(Error("odd length hex string"));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // "4D" gives 4 * 16 + 13 = 77, the letter 'M'.
    out.push_back(static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  }
  return out;
}

Result<MetaData> GetMetaData(const std::optional<grpcsrv::Metadata>& metadata) {
  if (!metadata) return Fail(grpcsrv::StatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据"));
  auto project = grpcsrv::FirstValue(*metadata, "projectid");
  if (!project) return Fail(NotFound("项目id为空"));
  auto driver = grpcsrv::FirstValue(*metadata, "driverid");
  if (!driver) return Fail(NotFound("驱动id为空"));
  auto service = grpcsrv::FirstValue(*metadata, "serviceid");
  if (!service) return Fail(NotFound("服务id为空"));
  auto name = grpcsrv::FirstValue(*metadata, "drivername");
  if (!name) return Fail(NotFound("驱动名称为空"));

  MetaData out;
  // `value` points into `out`, so the loop fills the result in place. A failure part way returns
  // an error and drops the half-filled `out`.
  struct Field {
    std::string_view hex;
    std::string* value;
    std::string_view label;
  };
  for (const Field& field :
       {Field{*project, &out.project_id, "项目id"}, Field{*service, &out.service_id, "服务id"},
        Field{*driver, &out.driver_id, "驱动id"}, Field{*name, &out.driver_name, "驱动name"}}) {
    // Checked on the hex text, before anything is decoded: an unauthenticated caller must not
    // make the service hold (or log) ids of any length.
    std::size_t limit = field.value == &out.driver_name ? kMaxNameBytes : kMaxIdBytes;
    // Two digits make one byte: an id may have 256 digits and a name 2048. An id of 257 digits is
    // refused here as too long and never gets to the odd length check.
    if (field.hex.size() > 2 * limit) {
      return Fail(grpcsrv::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                       fmt::format("{},longer than {} bytes", field.label, limit)));
    }
    auto decoded = DecodeHex(field.hex);
    if (!decoded) {
      return Fail(grpcsrv::StatusError(grpc::StatusCode::UNAVAILABLE,
                                       fmt::format("{},{}", field.label, decoded.error().Text())));
    }
    *field.value = std::move(*decoded);
  }
  // The project id names a database or schema further on.
  if (Status valid = ValidateProjectId(out.project_id); !valid) {
    // An empty project value decodes without error, so this check is what refuses it.
    return Fail(grpcsrv::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                     fmt::format("项目id,{}", valid.error().Text())));
  }
  return out;
}

}  // namespace zolvex::link
