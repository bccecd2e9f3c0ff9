/*
 * Turns scraped text into samples and family types, judging one line at a time and stopping at the
 * first bad one. Parse handles blank and comment lines itself and gives the others to ParseSample,
 * whose error it wraps with the line's number and text. Sum and Has then answer by walking the
 * samples kept, so tests can ask about names and labels without depending on the order of the
 * output.
 */
#include "metrics/testing/exposition.h"

#include <cmath>
#include <cstdlib>
#include <regex>

namespace zolvex::metrics::testing {

namespace {

// Metric names may hold ':' and label names may not. A digit is refused in first place: "a9"
// passes, "9a" does not.
bool ValidName(std::string_view name, bool label) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool ParseValue(std::string_view text, double& out) {
  if (text == "+Inf") {
    out = INFINITY;
    return true;
  }
  if (text == "-Inf") {
    out = -INFINITY;
    return true;
  }
  if (text == "NaN") {
    out = NAN;
    return true;
  }
  // strtod needs a terminating NUL, which a view into the line does not have.
  std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // Trailing characters as in "1.5x" are refused. The empty text needs its own test, because there
  // `end` equals both start and finish.
  return !copy.empty() && end == copy.c_str() + copy.size();
}

// name{labels} value [timestamp]
Result<Sample> ParseSample(std::string_view line) {
  // `at` is the cursor through the line. For a{b="x\"y"} 2 the name is a, the label b holds x"y
  // and the value is 2.
  Sample sample;
  std::size_t at = 0;
  while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
  sample.name = std::string(line.substr(0, at));
  if (!ValidName(sample.name, false)) return Fail(Error("bad metric name"));
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      std::size_t eq = line.find('=', at);
      if (eq == std::string_view::npos) return Fail(Error("label without '='"));
      std::string key(line.substr(at, eq - at));
      if (!ValidName(key, true)) return Fail(Error("bad label name"));
      at = eq + 1;
      if (at >= line.size() || line[at] != '"') return Fail(Error("label value not quoted"));
      ++at;
      std::string value;
      bool closed = false;
      // Walks character by character, since searching for the next quote would stop at an escaped
      // one.
      while (at < line.size()) {
        char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (at >= line.size()) return Fail(Error("dangling escape"));
          // The escaped character is consumed together with its backslash, so in \\" the quote
          // still closes the value.
          char e = line[at++];
          if (e == 'n') {
            value.push_back('\n');
          } else if (e == '\\' || e == '"') {
            value.push_back(e);
          } else {
            return Fail(Error("bad escape"));
          }
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return Fail(Error("label value not closed"));
      sample.labels.emplace(std::move(key), std::move(value));
      // A comma before the closing brace is accepted, as the format allows; the loop then ends on
      // the brace.
      if (at < line.size() && line[at] == ',') ++at;
    }
    // The loop also ends when the line runs out, which is told apart here from finding the brace.
    if (at >= line.size()) return Fail(Error("labels not closed"));
    ++at;
  }
  if (at >= line.size() || line[at] != ' ') return Fail(Error("no value"));
  std::string_view rest = line.substr(at + 1);
  std::size_t space = rest.find(' ');
  if (!ParseValue(rest.substr(0, space), sample.value)) return Fail(Error("bad value"));
  if (space != std::string_view::npos) {
    std::string_view stamp = rest.substr(space + 1);
    // The timestamp is checked for its characters and then dropped; Sample has no place for it.
    if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
      return Fail(Error("bad timestamp"));
    }
  }
  return sample;
}

}  // namespace

// Labels not named in `match` are ignored, so {kind: run} adds up the samples of every result. No
// matching sample gives 0, the same as samples of value 0; Has tells the two apart.
double Exposition::Sum(std::string_view name, const Labels& match) const {
  double total = 0;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool all = true;
    for (const auto& [k, v] : match) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) all = false;
    }
    if (all) total += s.value;
  }
  return total;
}

bool Exposition::Has(std::string_view name) const {
  for (const Sample& s : samples) {
    std::string_view n = s.name;
    if (n == name) return true;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      // The sizes must add up exactly, so a longer name that merely shares the prefix and the
      // suffix does not count as this family.
      if (n.size() == name.size() + suffix.size() && n.starts_with(name) && n.ends_with(suffix)) {
        return true;
      }
    }
  }
  return false;
}

Result<Exposition> Parse(std::string_view text) {
  static const std::regex kHelp(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]*( .*)?)");
  static const std::regex kType(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  Exposition out;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number is the line's place in the text, from
    // 1.
    ++number;
    std::size_t end = text.find('\n');
    // The format wants a newline after the last line as well, so a text cut off in mid-line fails
    // here.
    if (end == std::string_view::npos) return Fail(Errorf("line {}: no final newline", number));
    // The match results point into this string, so it must outlive `m`'s use below.
    std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    std::smatch m;
    if (line.starts_with("# HELP ")) {
      if (!std::regex_match(line, kHelp))
        return Fail(Errorf("line {}: bad HELP: {}", number, line));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      if (!std::regex_match(line, m, kType)) {
        return Fail(Errorf("line {}: bad TYPE: {}", number, line));
      }
      out.types[m[1]] = m[2];
      continue;
    }
    // Other comments are legal and carry nothing; this test has to follow the HELP and TYPE ones,
    // or it would swallow them unchecked.
    if (line.starts_with("#")) continue;
    auto sample = ParseSample(line);
    if (!sample) return Fail(Errorf("line {}: {}: {}", number, sample.error().Text(), line));
    out.samples.push_back(std::move(*sample));
  }
  return out;
}

}  // namespace zolvex::metrics::testing
