/*
 * Reads message bundles from YAML files, chooses a language for a request and produces the
 * filled-in text of a message. Load turns each file into a flat map of ids through ReadBundle and
 * AddMessages, then FromBundles keys the maps by canonical tag and builds the Catalog. Match
 * canonicalises the tags it is given, whereas Localize looks its language up exactly as passed, so
 * it expects a tag in canonical form, such as a result of Match.
 */
#include "common/catalog.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zolvex {
namespace {

// True for empty text, so callers check the length first. The cast matters because the <cctype>
// functions are undefined for negative char values, which bytes of UTF-8 text can be.
bool AllOf(std::string_view text, int (*predicate)(int)) {
  return std::all_of(text.begin(), text.end(),
                     [predicate](char c) { return predicate(static_cast<unsigned char>(c)) != 0; });
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits at '-' and '_' and keeps empty pieces, so "zh-" gives "zh" and "" and the caller can
// refuse it. The loop runs one step past the end to push the last piece; the result therefore has
// at least one element, even for empty text. The pieces are views into `text`.
std::vector<std::string_view> SplitTag(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view BaseLanguage(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// Strings come out without quotes and null as nothing; other values use their JSON form, except
// that whole floats lose their fraction: 2.0 gives "2", while 1.5 stays "1.5". The 1e15 bound
// keeps the cast well inside the range of long long.
std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<long long>(number));
    }
  }
  return value.dump();
}

// Flattens nested maps into `bundle` by recursion, joining keys with '.': {nested: {inner: deep}}
// gives "nested.inner". Null values are skipped, and a sequence is an error. On failure `bundle`
// keeps what was added so far, so the caller must drop it. A key that cannot be read as a string
// throws, which ReadBundle catches.
Status AddMessages(const YAML::Node& node, const std::string& prefix, Catalog::Bundle& bundle) {
  if (!node.IsMap()) return Fail(Errorf("消息 {} 不是文本或映射", prefix));
  for (const auto& entry : node) {
    std::string id = entry.first.as<std::string>();
    if (!prefix.empty()) id = prefix + "." + id;
    const YAML::Node& value = entry.second;
    if (value.IsScalar()) {
      bundle[id] = value.as<std::string>();
    } else if (value.IsMap() && value["other"] && value["other"].IsScalar()) {
      // A scalar "other" makes the whole map one message under `id`; its sibling keys are not
      // read.
      bundle[id] = value["other"].as<std::string>();
    } else if (value.IsMap()) {
      if (Status added = AddMessages(value, id, bundle); !added) return added;
    } else if (!value.IsNull()) {
      return Fail(Errorf("消息 {} 不是文本或映射", id));
    }
  }
  return {};
}

Result<Catalog::Bundle> ReadBundle(const std::filesystem::path& file) {
  try {
    YAML::Node root = YAML::LoadFile(file.string());
    Catalog::Bundle bundle;
    // An empty file loads as null and counts as a bundle without messages; AddMessages would
    // refuse it as not being a map.
    if (root.IsNull()) return bundle;
    if (Status added = AddMessages(root, "", bundle); !added) {
      return Fail(Errorf("读取语言文件 {} 错误: {}", file.string(), added.error().Text()));
    }
    return bundle;
  } catch (const std::exception& e) {
    return Fail(Errorf("读取语言文件 {} 错误: {}", file.string(), e.what()));
  }
}

}  // namespace

// Walks the subtags once while `stage` only moves forward, which enforces their order.
// "zh_hant_tw" becomes "zh", then "Hant" as script (stage 1), then "TW" as region (stage 2).
// "en-US-GB" fails: after "US" the stage is 2, and "GB" is too short for a variant.
Result<std::string> CanonicalLanguageTag(std::string_view text) {
  auto invalid = [text] { return Fail(Errorf("无效的语言标签: {}", text)); };
  std::vector<std::string_view> parts = SplitTag(text);
  std::string_view language = parts.front();
  // The size checks come first because AllOf accepts empty text. Any word of 2, 3 or 5 to 8
  // letters passes, known language or not.
  if (language.size() < 2 || language.size() > 8 || language.size() == 4 ||
      !AllOf(language, std::isalpha)) {
    return invalid();
  }
  std::string out = ToLower(language);
  // Position of the next expected kind: 0 script, 1 region, 2 variants, 3 extensions.
  int stage = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty() || part.size() > 8 || !AllOf(part, std::isalnum)) return invalid();
    out.push_back('-');
    if (stage == 0 && part.size() == 4 && AllOf(part, std::isalpha)) {
      out += ToUpper(part.substr(0, 1)) + ToLower(part.substr(1));
      stage = 1;
    } else if (stage <= 1 && ((part.size() == 2 && AllOf(part, std::isalpha)) ||
                              (part.size() == 3 && AllOf(part, std::isdigit)))) {
      out += ToUpper(part);
      stage = 2;
    } else if (stage <= 2 &&
               (part.size() >= 5 ||
                (part.size() == 4 && std::isdigit(static_cast<unsigned char>(part[0]))))) {
      // Variants leave the stage at 2, so several may follow one another, but no script or region
      // can come after them.
      out += ToLower(part);
      stage = 2;
    } else if (part.size() == 1) {
      // An extension or private-use singleton: at least one subtag must follow.
      if (i + 1 == parts.size()) return invalid();
      out += ToLower(part);
      // The singleton takes all remaining subtags, which are checked for length and characters
      // only and put in lower case.
      for (++i; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i].size() > 8 || !AllOf(parts[i], std::isalnum)) {
          return invalid();
        }
        out += '-' + ToLower(parts[i]);
      }
      break;
    } else {
      return invalid();
    }
  }
  return out;
}

// Copies the text between fields and replaces each field in one pass; inserted values are not
// scanned again. The name after the dot is one key, so "{{.A.B}}" looks up "A.B" and does not
// descend into A.
std::string FillTemplate(std::string_view text, const nlohmann::json& data) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    // An unclosed "{{" ends the scan with `pos` still before it, so the tail is copied unchanged
    // after the loop.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action.size() > 1 && action.front() == '.') {
      std::string key(action.substr(1));
      if (data.is_object() && data.contains(key)) out += ValueText(data.at(key));
    } else {
      // Not a field, for example "{{Name}}" or "{{.}}": kept verbatim, braces and inner spaces
      // included.
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Collects the ranges with their q and sorts them: "fr;q=0.5, en-US, zh;q=0.8" gives en-US (1.0 by
// default), zh, fr. Tags are not validated here; Match skips the ones that are malformed.
std::vector<std::string> ParseAcceptLanguage(std::string_view header) {
  struct Range {
    std::string tag;
    double q;
  };
  std::vector<Range> ranges;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view tag = item.substr(0, semi);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string params(item.substr(semi + 1));
      std::size_t at = params.find("q=");
      if (at != std::string::npos) {
        try {
          q = std::stod(params.substr(at + 2));
        } catch (const std::exception&) {
          // A q without a readable number counts as 0, which drops the range below.
          q = 0;
        }
      }
    }
    if (tag.empty() || tag == "*" || q <= 0) continue;
    ranges.push_back(Range{std::string(tag), q});
  }
  // The sort must be stable: ranges of equal q keep their order in the header.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.q > b.q; });
  std::vector<std::string> out;
  for (auto& range : ranges) out.push_back(std::move(range.tag));
  return out;
}

Result<std::unique_ptr<Catalog>> Catalog::Load(const std::filesystem::path& dir,
                                               std::string default_language) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("读取语言目录 {} 错误: {}", dir.string(), ec.message()));
  std::map<std::string, Bundle> bundles;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (entry.path().extension() != ".yaml" || !entry.is_regular_file(ec)) continue;
    std::string stem = entry.path().stem().string();
    auto tag = CanonicalLanguageTag(stem);
    if (!tag) return Fail(Errorf("语言文件 {} 的名称不是语言标签", name));
    auto bundle = ReadBundle(entry.path());
    if (!bundle) return Fail(bundle.error());
    // Names such as en_US.yaml and en-US.yaml share one canonical tag. merge() keeps ids already
    // present, so the file visited first wins, and directory order is unspecified.
    bundles[*tag].merge(*bundle);
  }
  return FromBundles(std::move(bundles), std::move(default_language));
}

Result<std::unique_ptr<Catalog>> Catalog::LoadIfExists(const std::filesystem::path& dir,
                                                       std::string default_language) {
  std::error_code ec;
  // exists() also returns false when the check itself fails, which gives null here too. A path
  // that exists but is not a directory goes on to Load and fails there.
  if (dir.empty() || !std::filesystem::exists(dir, ec)) return std::unique_ptr<Catalog>();
  return Load(dir, std::move(default_language));
}

// Canonicalises the keys itself, since callers may pass any spelling. If two keys share a
// canonical tag, the later one in map order replaces the whole earlier bundle; nothing is merged.
// The default language must be a well-formed tag but needs no bundle.
Result<std::unique_ptr<Catalog>> Catalog::FromBundles(std::map<std::string, Bundle> bundles,
                                                      std::string default_language) {
  std::map<std::string, Bundle, std::less<>> canonical;
  for (auto& [language, bundle] : bundles) {
    auto tag = CanonicalLanguageTag(language);
    if (!tag) return Fail(tag.error());
    canonical[*tag] = std::move(bundle);
  }
  auto tag = CanonicalLanguageTag(default_language);
  if (!tag) return Fail(tag.error());
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Catalog>(new Catalog(std::move(canonical), std::move(*tag)));
}

std::vector<std::string> Catalog::Languages() const {
  std::vector<std::string> out;
  for (const auto& [language, bundle] : bundles_) out.push_back(language);
  return out;
}

// Tries every kind of match for one wanted tag before moving to the next, so preference order
// outranks exactness: with bundles en-US and zh, the wanted list en-GB, zh gives en-US. Among
// several bundles of the same base language, the first in map order wins.
std::string Catalog::Match(const std::vector<std::string>& wanted) const {
  for (const auto& text : wanted) {
    auto tag = CanonicalLanguageTag(text);
    if (!tag) continue;
    if (bundles_.contains(*tag)) return *tag;
    std::string_view base = BaseLanguage(*tag);
    if (bundles_.contains(base)) return std::string(base);
    for (const auto& [language, bundle] : bundles_) {
      if (BaseLanguage(language) == base) return language;
    }
  }
  return default_language_;
}

std::string Catalog::Localize(std::string_view language, std::string_view id,
                              const nlohmann::json& data) const {
  // The fallback works per message: an id missing from en-US is still found in the default bundle.
  // A message whose text is empty counts as found and stops the search.
  for (std::string_view tag : {language, std::string_view(default_language_)}) {
    auto bundle = bundles_.find(tag);
    if (bundle == bundles_.end()) continue;
    auto message = bundle->second.find(id);
    if (message != bundle->second.end()) return FillTemplate(message->second, data);
  }
  return {};
}

}  // namespace zolvex
