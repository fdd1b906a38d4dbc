#define PCRE2_CODE_UNIT_WIDTH 8
#include "applib/text/pattern.h"

#include <pcre2.h>

#include "kernel/base/errors.h"

namespace app::text {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string source) : source_(std::move(source)) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), PCRE2_UTF, &error,
                             &offset, nullptr);
  if (!code->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw quill::util::IllegalArgumentException("Invalid pattern '" + source_ + "' at " + std::to_string(offset) +
                                                ": " + reinterpret_cast<const char*>(message));
  }
  code_ = std::move(code);
}

std::optional<PatternMatch> Pattern::search(std::string_view subject, size_t from) const {
  return run(subject, from, 0);
}

std::optional<PatternMatch> Pattern::matchEntire(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<PatternMatch> Pattern::run(std::string_view subject, size_t from, uint32_t options) const {
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  const int count = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options,
                                data.get(), nullptr);
  if (count < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PatternMatch match{ovector[0], ovector[1], {}};
  for (uint32_t i = 1; i <= groups; ++i) {
    if (static_cast<int>(i) < count && ovector[2 * i] != PCRE2_UNSET) {
      match.groups.emplace_back(std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    } else {
      match.groups.emplace_back(std::nullopt);
    }
  }
  return match;
}

std::string Pattern::replaceAll(std::string_view subject,
                                const std::function<std::string(std::string_view)>& replacement) const {
  std::string out;
  size_t at = 0;
  while (at <= subject.size()) {
    auto match = search(subject, at);
    if (!match) break;
    out.append(subject.substr(at, match->begin - at));
    out += replacement(subject.substr(match->begin, match->end - match->begin));
    if (match->end == match->begin) {
      if (match->end < subject.size()) out += subject[match->end];
      at = match->end + 1;
    } else {
      at = match->end;
    }
  }
  if (at < subject.size()) out.append(subject.substr(at));
  return out;
}

}  // namespace app::text
