#pragma once

// Localisation: message bundles per language, shared by both transports (the HTTP middleware in
// http/locale.h, the gRPC error translation).
//
// A bundle is a YAML file "<language tag>.yaml" mapping message ids to texts. A text may hold
// template fields "{{.Name}}" that are filled from the template data (a JSON object). A message may
// also be written as a map whose "other" key is the text; nested maps without "other" give ids
// joined with '.'.
//
// A Catalog is immutable after loading and may be read from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex {

// The canonical form of a well-formed language tag ("zh", "en-US", "zh-Hant-TW"; '_' is accepted
// as separator); an error for anything else.
Result<std::string> CanonicalLanguageTag(std::string_view text);

// `text` with every "{{.Name}}" replaced by the text of data["Name"] (empty when absent).
std::string FillTemplate(std::string_view text, const nlohmann::json& data);

// The language ranges of an Accept-Language value, best first (q=0 and "*" left out).
std::vector<std::string> ParseAcceptLanguage(std::string_view header);

class Catalog {
 public:
  using Bundle = std::map<std::string, std::string, std::less<>>;

  // Loads every "*.yaml" file of `dir` (hidden files skipped). A file name that is not a language
  // tag, an unreadable directory or a malformed bundle is an error.
  static Result<std::unique_ptr<Catalog>> Load(const std::filesystem::path& dir,
                                               std::string default_language = "zh");
  // Load() when `dir` is set and exists; null (no localisation) when it is empty or missing.
  static Result<std::unique_ptr<Catalog>> LoadIfExists(const std::filesystem::path& dir,
                                                       std::string default_language = "zh");
  // A catalogue of the given bundles (language tag -> bundle).
  static Result<std::unique_ptr<Catalog>> FromBundles(std::map<std::string, Bundle> bundles,
                                                      std::string default_language = "zh");

  const std::string& DefaultLanguage() const { return default_language_; }
  std::vector<std::string> Languages() const;

  // The bundle language that best serves the wanted tags (in order of preference): the same tag,
  // else a bundle of the same base language; the default language when none fits.
  std::string Match(const std::vector<std::string>& wanted) const;

  // The text of `id` in `language`, else in the default language, filled with `data`; empty when
  // neither has the message.
  std::string Localize(std::string_view language, std::string_view id,
                       const nlohmann::json& data) const;

 private:
  Catalog(std::map<std::string, Bundle, std::less<>> bundles, std::string default_language)
      : bundles_(std::move(bundles)), default_language_(std::move(default_language)) {}

  std::map<std::string, Bundle, std::less<>> bundles_;  // by canonical tag
  std::string default_language_;
};

}  // namespace zolvex
