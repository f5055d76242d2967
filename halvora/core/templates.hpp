// Prompt templates (prompts/<name>.md in the wiki) and the wiki schema
// (CLAUDE.md). Both are read from disk on every use, so the user's edits take
// effect at the next model call. There is no built-in fallback text: a
// missing file is an error for the caller to handle. The monitor installs
// the shipped defaults into the wiki when they are missing.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/base/result.hpp"

namespace halvora::prompts {

// A template or the schema is missing.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The template uses a field the caller did not supply.
class MissingFieldError : public std::runtime_error {
 public:
  explicit MissingFieldError(std::string field);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// The template itself is broken: an unmatched brace, or text between braces
// that is not a plain field name.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of prompts/<name>.md. `name` is a plain word chosen by the code
// (letters, digits, "_" and "-"); anything else is std::invalid_argument.
std::string load(const std::filesystem::path& wiki_dir, std::string_view name);

// CLAUDE.md without leading and trailing white space.
std::string load_schema(const std::filesystem::path& wiki_dir);

// Writes each shipped template and the schema (default_assets.hpp) that the
// wiki does not have yet. A file that exists, whatever it holds, is never
// replaced, so the user's edits stay; a new file appears whole or not at
// all. Returns the paths written, relative to the wiki; an error naming the
// files that could not be written (the others are still installed).
Result<std::vector<std::string>> install_defaults(const std::filesystem::path& wiki_dir);

using Fields = std::map<std::string, std::string, std::less<>>;

// Replaces each {field} by its value; "{{" and "}}" are literal braces.
// A field is a plain name (a letter or "_", then letters, digits, "_").
// Supplied fields the template does not use are ignored. Values are
// inserted as they are: braces inside a value are never read as fields.
std::string fill(std::string_view text, const Fields& fields);

}  // namespace halvora::prompts
