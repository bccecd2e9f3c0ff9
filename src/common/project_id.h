#pragma once

// Project ids as they enter the service (HTTP header or query, gRPC metadata, a driver's identity).

#include <string_view>

#include "common/error.h"

namespace zolvex {

// A project id becomes the name of the project's database, schema or file, so it must be 1-64
// characters of A-Z, a-z, 0-9, '_' and '-'. The error (status 400, code 100020002) says so without
// repeating the id. Every id is checked where it enters, before anything reaches a store.
Status ValidateProjectId(std::string_view project_id);

}  // namespace zolvex
