#pragma once
// What the daemon reads of velmora:// links and logs of any URI: the loggable form (scheme, host, port
// and path; never user information, query or fragment) and the query grammar.

#include "applib/uri/uri.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::daemon::uri::handler::shared {

using app::uri::Uri;

// A "%" not followed by two hexadecimal digits: "Wrong HEX escape: %.." or "Incomplete trailing HEX
// escape: ..".
QUILL_DECLARE_ERROR(UrlDecodeException, quill::util::IllegalArgumentException);

// Percent-decodes as UTF-8; with `plusIsSpace` a "+" reads as a space.
std::string decodeUrlPart(std::string_view text, bool plusIsSpace);

// Names in order of first occurrence, each with its values in order; names match in any letter case
// and keep the letter case of their first occurrence.
class QueryParameters {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // The query grammar: at most 1000 "&"-separated pieces; the first "=" ends the name; both trimmed;
  // an empty name is skipped; a piece without "=" names a parameter without a value. Names and values
  // are decoded, a "+" in a value reading as a space.
  static QueryParameters parse(std::string_view rawQuery);

  // The first value of a name (any letter case), or none.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool isEmpty() const { return entries_.empty(); }
  bool operator==(const QueryParameters&) const = default;
  // "Parameters [name=[value, ...], ...]"
  std::string text() const;

 private:
  void add(std::string name, std::optional<std::string> value);
  std::vector<Entry> entries_;
};

// The parsed query as an ordered map whose keys match in exact letter case.
using QueryMap = std::vector<QueryParameters::Entry>;

struct UriParsingFuncs {
  // The query of a URI that has one.
  static QueryMap getQueryParameters(const Uri& uri);
  // The values of `name` in exact letter case, or nullptr.
  static const std::vector<std::string>* find(const QueryMap& map, std::string_view name);
};

struct DebugInfoFuncs {
  // Scheme, host, port and decoded path assembled again; UriSyntaxException when that is no URI (an
  // opaque "velmora:x" has neither host nor path).
  static std::string debugInfo(const Uri& uri);
};

}  // namespace app::daemon::uri::handler::shared
