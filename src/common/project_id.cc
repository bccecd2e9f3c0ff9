/*
 * Checks an id's length, then its bytes against ASCII ranges, independent of locale.
 */
#include "common/project_id.h"

#include <algorithm>

namespace zolvex {

Status ValidateProjectId(std::string_view project_id) {
  constexpr std::size_t kMaxLength = 64;
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // all_of is true for an empty range, so the empty id needs its own test.
  if (!project_id.empty() && project_id.size() <= kMaxLength &&
      std::all_of(project_id.begin(), project_id.end(), allowed)) {
    return {};
  }
  return Fail(New400Response(100020002, "项目id无效: 须为1-64个字母、数字、下划线或连字符"));
}

}  // namespace zolvex
