#pragma once

// Reads the text exposition format (version 0.0.4) the way a scraper does, for tests: every line
// checked, every sample kept.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::metrics::testing {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name -> "counter", "gauge", ...

  // The sum of the samples named `name` whose labels include `match`.
  double Sum(std::string_view name, const Labels& match = {}) const;
  // True when a sample of this name (or of its family: name_bucket, name_sum, name_count) exists.
  bool Has(std::string_view name) const;
};

// Fails naming the first line that is not valid text format (with its number).
Result<Exposition> Parse(std::string_view text);

}  // namespace zolvex::metrics::testing
