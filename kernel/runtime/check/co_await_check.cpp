// Finds the expressions that GCC 12 miscompiles (see the note in kernel/runtime/runtime.h): a lambda
// that captures by value, or a braced temporary, written inside a co_await expression, and a co_await
// in the condition of an if, while or switch. Prints each as "file:line: ..." and fails when there is one.
// Lambdas that capture only by reference are not reported: their closures have nothing to destroy, so
// the second destruction is harmless.
//
// With --catch-all it finds instead each catch (...) inside a coroutine (a function or lambda returning
// a Task or an Asio awaitable) that neither passes a cancellation on (rethrows, calls
// RethrowCancellation, or keeps the exception for code after it that does) nor carries a comment on
// the catch's own line saying why it may not. Asking IsCancellation only to drop the cancellation, or
// rethrowing all but a cancellation, is no passing on.
//
// Test folders are left out of that scan: a test records every outcome, a cancellation included, to
// assert on it.
//
// With --native-text it finds instead, in code the Windows tree builds, the narrow forms that cross the
// Windows boundary (kernel/base/native_text.h says why): getenv and the other narrow environment calls,
// environ, main(int, char**), the ANSI ("...A") Windows calls, fopen and popen, and a
// std::filesystem::path made from a std::string. Code under a condition that excludes Windows, and
// files named for another system (_linux, _posix, _macos, ...), are not read; --compiled names the
// Windows tree's compile_commands.json, whose sources and the project headers they include are then
// the only files read;
// --exceptions names the reviewed exceptions.
//
//   co_await_check [--catch-all] <file or folder>...
//   co_await_check --native-text [--compiled <compile_commands.json>] [--exceptions <file>] <file or folder>...

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// The text with comments, string and character literals blanked (newlines kept, for line numbers).
std::string WithoutCommentsAndLiterals(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      const size_t end = text.find('\n', i);
      blank(i, end == std::string::npos ? text.size() : end);
      i = end == std::string::npos ? text.size() : end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? text.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const size_t open = text.find('(', i);
      const std::string delimiter = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(delimiter, open);
      const size_t stop = end == std::string::npos ? text.size() : end + delimiter.size();
      blank(i, stop);
      i = stop;
    } else if (text[i] == '"' || (text[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      const char quote = text[i];
      size_t k = i + 1;
      while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

size_t SkipSpace(const std::string& s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The index just past the bracket that closes the one at `open`.
size_t Matching(const std::string& s, size_t open) {
  const char o = s[open];
  const char c = o == '(' ? ')' : o == '[' ? ']' : '}';
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == o) ++depth;
    if (s[i] == c && --depth == 0) return i + 1;
  }
  return s.size();
}

char PreviousNonSpace(const std::string& s, size_t i) {
  while (i > 0) {
    --i;
    if (!std::isspace(static_cast<unsigned char>(s[i]))) return s[i];
  }
  return '\0';
}

// True when the capture list (without brackets) holds a capture by value other than `this`.
bool CapturesByValue(const std::string& captures) {
  std::stringstream list(captures);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t first = item.find_first_not_of(" \t\n");
    if (first == std::string::npos) continue;
    const std::string capture = item.substr(first, item.find_last_not_of(" \t\n") - first + 1);
    if (capture[0] != '&' && capture != "this" && capture != "*this") return true;
  }
  return false;
}

struct Finding {
  size_t offset;
  std::string what;
  bool statement = false;  // named before the statement rather than before the co_await
};

// Skips a lambda whose introducer starts at `open`; returns the index past its body.
size_t SkipLambda(const std::string& s, size_t open) {
  size_t i = Matching(s, open);
  i = SkipSpace(s, i);
  if (i < s.size() && s[i] == '(') i = Matching(s, i);
  // Specifiers and a trailing return type, up to the body.
  while (i < s.size() && s[i] != '{' && s[i] != ';' && s[i] != ')' && s[i] != ',') {
    if (s[i] == '(' || s[i] == '[') {
      i = Matching(s, i);
    } else {
      ++i;
    }
  }
  return i < s.size() && s[i] == '{' ? Matching(s, i) : i;
}

// Scans the co_await expression that starts at `start` (just after the keyword).
void ScanExpression(const std::string& s, size_t start, std::vector<Finding>& findings) {
  int depth = 0;
  for (size_t i = start; i < s.size();) {
    const char c = s[i];
    if (c == ';' && depth == 0) return;
    if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return;
      ++i;
    } else if (c == '[') {
      const char before = PreviousNonSpace(s, i);
      const bool subscript = IsWordChar(before) || before == ')' || before == ']';
      if (subscript || (i + 1 < s.size() && s[i + 1] == '[')) {
        ++depth;
        ++i;
        continue;
      }
      const size_t close = Matching(s, i);
      if (CapturesByValue(s.substr(i + 1, close - i - 2))) {
        findings.push_back({i, "a lambda capturing by value inside a co_await expression"});
      }
      i = SkipLambda(s, i);
    } else if (c == '{') {
      if (depth == 0) return;  // the block of an if/while that ended the expression
      const char before = PreviousNonSpace(s, i);
      if (IsWordChar(before) || before == '>' || before == '(' || before == ',') {
        findings.push_back({i, "a braced temporary inside a co_await expression"});
      }
      i = Matching(s, i);
    } else {
      ++i;
    }
  }
}

bool IsKeywordBefore(const std::string& s, size_t end, const std::string& keyword) {
  if (end < keyword.size() || s.compare(end - keyword.size(), keyword.size(), keyword) != 0) return false;
  const size_t start = end - keyword.size();
  return start == 0 || !IsWordChar(s[start - 1]);
}

// True when the co_await at `at` is in the condition of an if, while or switch (a declaration's
// initializer there, `if (bool b = co_await f())`, is not).
bool InCondition(const std::string& s, size_t at) {
  int depth = 0;
  bool assigns = false;
  for (size_t i = at; i > 0;) {
    const char c = s[--i];
    if (c == ')' || c == ']') {
      ++depth;
    } else if (c == '[') {
      --depth;
    } else if (c == '(' && depth > 0) {
      --depth;
    } else if (c == '(') {
      size_t end = i;
      while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
      const bool statement = IsKeywordBefore(s, end, "if") || IsKeywordBefore(s, end, "while") ||
                             IsKeywordBefore(s, end, "switch");
      if (statement) return !assigns;
    } else if (c == ';' || c == '{' || c == '}') {
      return false;
    } else if (c == '=' && depth == 0) {
      const char before = i > 0 ? s[i - 1] : '\0';
      const char after = i + 1 < s.size() ? s[i + 1] : '\0';
      if (after != '=' && before != '=' && before != '!' && before != '<' && before != '>') assigns = true;
    }
  }
  return false;
}

std::vector<Finding> Scan(const std::string& text) {
  const std::string s = WithoutCommentsAndLiterals(text);
  std::vector<Finding> findings;
  for (size_t at = s.find("co_await"); at != std::string::npos; at = s.find("co_await", at + 8)) {
    const bool word_start = at == 0 || !IsWordChar(s[at - 1]);
    const bool word_end = at + 8 >= s.size() || !IsWordChar(s[at + 8]);
    if (!word_start || !word_end) continue;
    if (InCondition(s, at)) {
      findings.push_back({at, "a co_await in the condition of an if, while or switch", true});
    }
    ScanExpression(s, at + 8, findings);
  }
  return findings;
}

bool ContainsWord(const std::string& s, size_t from, size_t to, const std::string& word) {
  for (size_t at = s.find(word, from); at != std::string::npos && at + word.size() <= to; at = s.find(word, at + 1)) {
    const bool starts = at == 0 || !IsWordChar(s[at - 1]);
    const bool ends = at + word.size() >= s.size() || !IsWordChar(s[at + word.size()]) || !IsWordChar(word.back());
    if (starts && ends) return true;
  }
  return false;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The index of the `(` that opens the `)` at `close`.
size_t MatchingBackward(const std::string& s, size_t close) {
  const char c = s[close];
  const char o = c == ')' ? '(' : c == ']' ? '[' : '{';
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == c) ++depth;
    if (s[i] == o && --depth == 0) return i;
  }
  return 0;
}

// The text that introduces the block opened at `open`: back to the previous statement, block or
// argument boundary.
std::string HeaderOf(const std::string& s, size_t open) {
  size_t i = open;
  while (i > 0) {
    const char c = s[i - 1];
    if (c == ')' || c == ']') {
      i = MatchingBackward(s, i - 1);
      continue;
    }
    if (c == ';' || c == '{' || c == '}' || c == '(' || c == ',' || c == '[') break;
    --i;
  }
  return Trimmed(s.substr(i, open - i));
}

bool StartsWithWord(const std::string& text, const std::string& word) {
  return text.compare(0, word.size(), word) == 0 && (text.size() == word.size() || !IsWordChar(text[word.size()]));
}

enum class BlockKind { kControl, kCoroutine, kFunction, kOther };

BlockKind KindOf(const std::string& header) {
  for (const char* word : {"if", "for", "while", "switch", "catch", "try", "else", "do"}) {
    if (StartsWithWord(header, word)) return BlockKind::kControl;
  }
  if (header.empty() || header.back() == '=' || StartsWithWord(header, "return")) return BlockKind::kControl;
  for (const char* word : {"namespace", "class", "struct", "union", "enum", "extern"}) {
    if (StartsWithWord(header, word) || header.find(std::string(" ") + word + " ") != std::string::npos) {
      return BlockKind::kOther;
    }
  }
  const size_t open = header.find('(');
  const size_t close = header.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return BlockKind::kControl;
  const std::string returned = header.substr(0, open) + " " + header.substr(close + 1);
  const bool coroutine = ContainsWord(returned, 0, returned.size(), "Task") || ContainsWord(returned, 0, returned.size(), "awaitable");
  return coroutine ? BlockKind::kCoroutine : BlockKind::kFunction;
}

// The innermost function or lambda around `at`: its body's bounds, or npos when it is no coroutine.
std::pair<size_t, size_t> EnclosingCoroutine(const std::string& s, size_t at) {
  int depth = 0;
  for (size_t i = at; i-- > 0;) {
    if (s[i] == '}') {
      ++depth;
    } else if (s[i] == '{' && depth > 0) {
      --depth;
    } else if (s[i] == '{') {
      switch (KindOf(HeaderOf(s, i))) {
        case BlockKind::kControl:
          continue;
        case BlockKind::kCoroutine:
          return {i, Matching(s, i)};
        case BlockKind::kFunction:
        case BlockKind::kOther:
          return {std::string::npos, std::string::npos};
      }
    }
  }
  return {std::string::npos, std::string::npos};
}

// The index where the statement around `at` starts: past the previous `;`, `{` or `}` outside brackets.
size_t StatementStart(const std::string& s, size_t at) {
  int depth = 0;
  for (size_t i = at; i > 0; --i) {
    const char c = s[i - 1];
    if (c == ')' || c == ']') ++depth;
    if ((c == '(' || c == '[') && depth > 0) --depth;
    if (depth == 0 && (c == ';' || c == '{' || c == '}')) return i;
  }
  return 0;
}

// The condition that guards the statement at `at`: the statement's own text before `at`, and the
// header of the block it opens when it is the first statement of an if's block.
std::string GuardOf(const std::string& s, size_t at) {
  const size_t start = StatementStart(s, at);
  std::string guard = s.substr(start, at - start);
  if (start > 0 && s[start - 1] == '{') guard = HeaderOf(s, start - 1) + " " + guard;
  return guard;
}

// True when IsCancellation, possibly qualified, is asked at `at` with a `!` before it.
bool IsNegated(const std::string& s, size_t at) {
  size_t i = at;
  while (i > 0 && (IsWordChar(s[i - 1]) || s[i - 1] == ':' || std::isspace(static_cast<unsigned char>(s[i - 1])))) --i;
  return i > 0 && s[i - 1] == '!';
}

bool AsksNotCancellation(const std::string& guard) {
  for (size_t at = guard.find("IsCancellation"); at != std::string::npos; at = guard.find("IsCancellation", at + 1)) {
    if (IsNegated(guard, at)) return true;
  }
  return false;
}

// The places in [from, to) that rethrow or let the task's cancellation out. A rethrow guarded by
// `!IsCancellation(...)` passes on every failure but a cancellation, so it does not count.
bool Rethrows(const std::string& s, size_t from, size_t to) {
  std::vector<size_t> places;
  // EnsureActive throws the task's own cancellation; RethrowUnlessAbortOf rethrows all but one abort.
  for (const char* marker : {"RethrowCancellation", "rethrow_exception", "EnsureActive", "RethrowUnlessAbortOf"}) {
    for (size_t at = s.find(marker, from); at != std::string::npos && at < to; at = s.find(marker, at + 1)) {
      const size_t end = at + std::string(marker).size();
      if ((at == 0 || !IsWordChar(s[at - 1])) && (end >= s.size() || !IsWordChar(s[end]))) places.push_back(at);
    }
  }
  for (size_t at = s.find("throw", from); at != std::string::npos && at < to; at = s.find("throw", at + 5)) {
    if (at > 0 && IsWordChar(s[at - 1])) continue;
    if (s[SkipSpace(s, at + 5)] == ';') places.push_back(at);
  }
  for (const size_t at : places) {
    if (!AsksNotCancellation(GuardOf(s, at))) return true;
  }
  return false;
}

// The bounds of the statement an if's condition, closing just before `after`, controls.
std::pair<size_t, size_t> ControlledStatement(const std::string& s, size_t after) {
  const size_t begin = SkipSpace(s, after);
  if (begin < s.size() && s[begin] == '{') return {begin, Matching(s, begin)};
  int depth = 0;
  for (size_t i = begin; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[' || s[i] == '{') ++depth;
    if (s[i] == ')' || s[i] == ']' || s[i] == '}') --depth;
    if (s[i] == ';' && depth == 0) return {begin, i + 1};
  }
  return {begin, s.size()};
}

// True when [from, to) returns or leaves its loop, so that what follows it never sees the failure.
bool Leaves(const std::string& s, size_t from, size_t to) {
  for (const char* word : {"co_return", "return", "break", "continue", "goto"}) {
    if (ContainsWord(s, from, to, word)) return true;
  }
  return false;
}

// True when an `if (IsCancellation(...))` in [from, to) leads to a branch that leaves without passing
// the cancellation on: asking only to drop it is no passing on.
bool DropsACancellation(const std::string& s, size_t from, size_t to) {
  for (size_t at = s.find("IsCancellation", from); at != std::string::npos && at < to;
       at = s.find("IsCancellation", at + 1)) {
    if ((at > 0 && IsWordChar(s[at - 1])) || IsNegated(s, at)) continue;
    // The condition's opening bracket, when the question is an if's condition.
    int depth = 0;
    size_t open = std::string::npos;
    for (size_t i = at; i > from; --i) {
      const char c = s[i - 1];
      if (c == ')') ++depth;
      if (c == '(' && depth > 0) {
        --depth;
      } else if (c == '(') {
        size_t end = i - 1;
        while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
        if (IsKeywordBefore(s, end, "if")) {
          open = i - 1;
          break;
        }
      }
      if (c == ';' || c == '{' || c == '}') break;
    }
    if (open == std::string::npos) continue;
    const auto [begin, end] = ControlledStatement(s, Matching(s, open));
    if (Leaves(s, begin, end) && !Rethrows(s, begin, end)) return true;
  }
  return false;
}

bool PassesCancellationOn(const std::string& s, size_t from, size_t to) {
  return Rethrows(s, from, to) && !DropsACancellation(s, from, to);
}

// A comment with some text on the catch's own line, after the catch.
bool SaysWhy(const std::string& text, size_t at) {
  const size_t line_end = text.find('\n', at);
  const std::string rest = text.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
  const size_t comment = rest.find("//");
  return comment != std::string::npos && !Trimmed(rest.substr(comment + 2)).empty();
}

// What the try statement of the catch at `at` says before it: whether an earlier handler of the same
// try takes cancellations, and whether the try only rethrows a kept exception to classify it (its
// catch-all then sees that exception, not one of the running task).
struct TryShape {
  bool cancellation_handled = false;
  bool classifies_kept_failure = false;
};

TryShape ShapeOfTry(const std::string& s, size_t at) {
  TryShape shape;
  size_t i = at;
  while (true) {
    size_t end = i;
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    if (end == 0 || s[end - 1] != '}') return shape;
    const size_t open = MatchingBackward(s, end - 1);
    const std::string header = HeaderOf(s, open);
    if (header == "try") {
      const std::string body = Trimmed(s.substr(open + 1, end - open - 2));
      shape.classifies_kept_failure = body.rfind("std::rethrow_exception(", 0) == 0 || body.rfind("rethrow_exception(", 0) == 0;
      return shape;
    }
    if (!StartsWithWord(header, "catch")) return shape;
    if (header.find("CancellationException") != std::string::npos) shape.cancellation_handled = true;
    // The agent's coroutines are cancelled with Asio's operation_aborted, as a system_error.
    if (header.find("system_error") != std::string::npos &&
        s.substr(open, end - open).find("operation_aborted") != std::string::npos && Rethrows(s, open, end)) {
      shape.cancellation_handled = true;
    }
    i = open - (s.compare(open - header.size(), header.size(), header) == 0 ? header.size() : 0);
    while (i > 0 && s.compare(i, 5, "catch") != 0) --i;
  }
}

std::vector<Finding> ScanCatchAll(const std::string& text) {
  const std::string s = WithoutCommentsAndLiterals(text);
  std::vector<Finding> findings;
  for (size_t at = s.find("catch"); at != std::string::npos; at = s.find("catch", at + 5)) {
    if ((at > 0 && IsWordChar(s[at - 1])) || IsWordChar(s[at + 5])) continue;
    const size_t paren = SkipSpace(s, at + 5);
    if (paren >= s.size() || s[paren] != '(') continue;
    const size_t paren_end = Matching(s, paren);
    if (Trimmed(s.substr(paren + 1, paren_end - paren - 2)) != "...") continue;
    const size_t body = SkipSpace(s, paren_end);
    if (body >= s.size() || s[body] != '{') continue;
    const size_t body_end = Matching(s, body);
    const auto [fn_open, fn_end] = EnclosingCoroutine(s, at);
    if (fn_open == std::string::npos) continue;
    const TryShape shape = ShapeOfTry(s, at);
    if (shape.cancellation_handled || shape.classifies_kept_failure) continue;
    if (PassesCancellationOn(s, body, body_end)) continue;
    const bool kept = ContainsWord(s, body, body_end, "current_exception");
    if (kept && PassesCancellationOn(s, body_end, fn_end)) continue;
    if (SaysWhy(text, at)) continue;
    findings.push_back({at, "a catch (...) in a coroutine that neither passes a cancellation on nor says why it may not"});
  }
  return findings;
}

size_t LineOf(const std::string& text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

bool IsSource(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

bool catch_all_mode = false;

// Line numbers of offsets in one text, found by binary search.
class LineIndex {
 public:
  explicit LineIndex(const std::string& text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  size_t Of(size_t offset) const {
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  std::vector<size_t> starts_;
};

bool native_text_mode = false;

// A file that the Windows tree never builds, by its name: the POSIX, Linux and macOS halves.
bool IsOtherSystemsFile(const fs::path& path) {
  static const char* const kParts[] = {"linux", "posix", "unix", "macos", "darwin", "mac", "apple", "dbus"};
  for (const auto& part : path.parent_path()) {
    for (const char* name : kParts) {
      if (part == name) return true;
    }
  }
  const std::string stem = path.stem().string();
  for (const char* name : kParts) {
    const std::string n(name);
    const bool suffix = stem.size() > n.size() && stem.compare(stem.size() - n.size(), n.size(), n) == 0 &&
                        stem[stem.size() - n.size() - 1] == '_';
    const bool prefix = stem.size() > n.size() && stem.compare(0, n.size(), n) == 0 && stem[n.size()] == '_';
    const bool inside = stem.find("_" + n + "_") != std::string::npos;
    if (suffix || prefix || inside) return true;
  }
  return false;
}

// What a preprocessor condition says of the Windows build: 1 built, 0 not built, -1 unknown.
int WindowsValueOf(std::string condition) {
  condition.erase(std::remove_if(condition.begin(), condition.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                  condition.end());
  static const char* const kWindows[] = {"_WIN32", "_WIN64", "WIN32", "_MSC_VER", "__MINGW32__", "__MINGW64__"};
  static const char* const kOthers[] = {"__linux__", "__APPLE__", "__unix__", "__linux", "__MACH__", "__FreeBSD__"};
  auto named = [&](const char* macro) {
    const std::string m(macro);
    return condition == m || condition == "defined(" + m + ")" || condition == "defined" + m;
  };
  bool negated = false;
  if (!condition.empty() && condition[0] == '!') {
    negated = true;
    condition.erase(0, 1);
  }
  for (const char* macro : kWindows) {
    if (named(macro)) return negated ? 0 : 1;
  }
  for (const char* macro : kOthers) {
    if (named(macro)) return negated ? 1 : 0;
  }
  return -1;
}

// For each line, whether the Windows build compiles it (lines under a condition that excludes Windows
// do not count).
std::vector<bool> WindowsLines(const std::string& text) {
  struct Branch {
    int value;          // of the branch being read
    bool windowsTaken;  // an earlier branch of this #if was the Windows one
  };
  std::vector<Branch> stack;
  std::vector<bool> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find_first_not_of(" \t");
    bool built = true;
    for (const auto& branch : stack) built = built && branch.value != 0;
    lines.push_back(built);
    if (hash == std::string::npos || line[hash] != '#') continue;
    std::string directive = line.substr(SkipSpace(line, hash + 1));
    auto starts = [&](const char* word) {
      const size_t n = std::strlen(word);
      return directive.compare(0, n, word) == 0 && (directive.size() == n || !IsWordChar(directive[n]));
    };
    auto rest = [&](const char* word) { return directive.substr(std::strlen(word)); };
    if (starts("ifdef")) {
      const int v = WindowsValueOf(rest("ifdef"));
      stack.push_back({v, v == 1});
    } else if (starts("ifndef")) {
      const int v = WindowsValueOf(rest("ifndef"));
      stack.push_back({v == -1 ? -1 : 1 - v, v == 0});
    } else if (starts("if")) {
      const int v = WindowsValueOf(rest("if"));
      stack.push_back({v, v == 1});
    } else if (starts("elif") && !stack.empty()) {
      const int v = stack.back().windowsTaken ? 0 : WindowsValueOf(rest("elif"));
      stack.back() = {v, stack.back().windowsTaken || v == 1};
    } else if (starts("else") && !stack.empty()) {
      const Branch b = stack.back();
      stack.back() = {b.windowsTaken ? 0 : (b.value == 0 ? 1 : -1), b.windowsTaken};
    } else if (starts("endif") && !stack.empty()) {
      stack.pop_back();
    }
  }
  return lines;
}

struct NativeFinding {
  size_t at;
  std::string word;
  std::string what;
};

struct Token {
  size_t at;
  std::string word;
};

std::vector<Token> Words(const std::string& s) {
  std::vector<Token> words;
  for (size_t i = 0; i < s.size();) {
    if (IsWordChar(s[i]) && !std::isdigit(static_cast<unsigned char>(s[i]))) {
      size_t end = i;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      words.push_back({i, s.substr(i, end - i)});
      i = end;
    } else {
      ++i;
    }
  }
  return words;
}

// A Windows call's ANSI form: CreateFileA, GetModuleFileNameA, RegQueryValueExA...
bool IsAnsiWindowsCall(const std::string& word) {
  if (word.size() < 5 || word.back() != 'A') return false;
  const char before = word[word.size() - 2];
  if (!std::islower(static_cast<unsigned char>(before)) && before != 'x' && before != 'W') return false;
  if (!std::isupper(static_cast<unsigned char>(word[0]))) return false;
  static const char* const kFamilies[] = {"Create", "Get", "Set", "Find", "Move", "Copy", "Delete", "Remove", "Load",
                                          "Reg", "Shell", "Open", "Write", "Read", "Search", "Expand", "Format",
                                          "Output", "Lookup", "Wait", "Replace", "Cred", "Cert", "Crypt", "Message",
                                          "Define", "Add", "Init", "Start", "Query", "Lsa", "Sh", "Path", "Url",
                                          "Register", "Report", "Dispatch", "Send", "Post", "Char", "Lstr", "lstr",
                                          "Wnet", "WNet", "Connect", "Logon", "Impersonate", "Convert", "Decrypt",
                                          "Encrypt", "Backup", "Import", "Export"};
  for (const char* family : kFamilies) {
    if (word.compare(0, std::strlen(family), family) == 0) return true;
  }
  return false;
}

bool IsNarrowEnvironmentOrOpen(const std::string& word) {
  static const char* const kWords[] = {"getenv", "secure_getenv", "environ", "_environ", "__environ", "putenv",
                                       "_putenv", "_putenv_s", "setenv", "unsetenv", "fopen", "_fsopen",
                                       "freopen", "popen", "_popen", "_spawnvp", "_execvp"};
  for (const char* narrow : kWords) {
    if (word == narrow) return true;
  }
  return false;
}

// True when the text of an argument list shows narrow text: a std::string, its c_str(), a path's
// string(), a getenv or a main's argv.
bool HoldsNarrowText(const std::vector<Token>& words, size_t from, size_t to) {
  for (const auto& t : words) {
    if (t.at < from || t.at >= to) continue;
    if (t.word == "string" || t.word == "c_str" || t.word == "string_view" || t.word == "getenv" ||
        t.word == "argv" || t.word == "str" || t.word == "generic_string") {
      return true;
    }
  }
  return false;
}

// True when the text between parentheses declares parameters (a type, then a name or a reference)
// rather than passing arguments.
bool IsParameterList(const std::string& s, size_t from, size_t to) {
  static const char* const kNotTypes[] = {"return", "new", "co_await", "co_yield", "throw", "sizeof", "else"};
  for (size_t i = from; i < to; ++i) {
    if (s[i] == '&' && i + 1 < to && (IsWordChar(s[SkipSpace(s, i + 1)]) || s[i + 1] == '&')) {
      const char before = PreviousNonSpace(s, i);
      if (IsWordChar(before) || before == '>') return true;
    }
    if (!IsWordChar(s[i]) || (i > from && IsWordChar(s[i - 1]))) continue;
    size_t end = i;
    while (end < to && IsWordChar(s[end])) ++end;
    const std::string word = s.substr(i, end - i);
    const size_t next = SkipSpace(s, end);
    bool notType = std::isdigit(static_cast<unsigned char>(word[0])) != 0;
    for (const char* w : kNotTypes) notType = notType || word == w;
    if (!notType && next > end && next < to && IsWordChar(s[next])) return true;
    i = end;
  }
  return false;
}

std::vector<NativeFinding> ScanNativeText(const std::string& text, bool program) {
  const std::string s = WithoutCommentsAndLiterals(text);
  const std::vector<bool> windows = WindowsLines(text);
  const std::vector<Token> words = Words(s);
  std::vector<NativeFinding> findings;
  const LineIndex lines(s);
  auto built = [&](size_t at) {
    const size_t line = lines.Of(at);
    return line == 0 || line > windows.size() || windows[line - 1];
  };
  auto followedBy = [&](size_t end, char c) {
    const size_t next = SkipSpace(s, end);
    return next < s.size() && s[next] == c;
  };
  for (size_t k = 0; k < words.size(); ++k) {
    const Token& t = words[k];
    const size_t end = t.at + t.word.size();
    if (!built(t.at)) continue;
    const bool member = t.at > 0 && (s[t.at - 1] == '.' || (t.at > 1 && s[t.at - 1] == '>' && s[t.at - 2] == '-'));
    if (member) continue;
    if (IsNarrowEnvironmentOrOpen(t.word) && (t.word.find("environ") != std::string::npos || followedBy(end, '('))) {
      findings.push_back({t.at, t.word, "'" + t.word + "' reads or writes narrow (ANSI) text on Windows; use the wide form (kernel/base/native_text.h)"});
    } else if (IsAnsiWindowsCall(t.word) && followedBy(end, '(')) {
      findings.push_back({t.at, t.word, "the ANSI Windows call '" + t.word + "'; call its W form with UTF-16 text"});
    } else if (program && t.word == "main" && followedBy(end, '(') && k + 1 < words.size() && words[k + 1].word == "int") {
      const size_t close = Matching(s, SkipSpace(s, end));
      if (ContainsWord(s, end, close, "char")) {
        findings.push_back({t.at, t.word, "main(int, char**) of a Windows program gets ANSI arguments; use CommandLineArguments or wmain"});
      }
    } else if (t.word == "path" && k > 0 && (words[k - 1].word == "fs" || words[k - 1].word == "filesystem") &&
               s.compare(t.at - 2, 2, "::") == 0) {
      size_t open = SkipSpace(s, end);
      if (open < s.size() && IsWordChar(s[open])) {  // a declaration: fs::path name(...), {...} or = ...
        while (open < s.size() && IsWordChar(s[open])) ++open;
        open = SkipSpace(s, open);
      }
      if (open >= s.size()) continue;
      size_t close = open;
      if (s[open] == '(' || s[open] == '{') {
        close = Matching(s, open);
        if (s[open] == '(' && IsParameterList(s, open + 1, close - 1)) continue;  // a function returning a path
      } else if (s[open] == '=' && s.compare(open, 2, "==") != 0) {
        close = s.find(';', open);
        if (close == std::string::npos) close = s.size();
      } else {
        continue;
      }
      if (HoldsNarrowText(words, open, close)) {
        findings.push_back({t.at, t.word, "a path made from narrow text reads it through the ANSI code page on Windows; use PathOfUtf8"});
      }
    }
  }
  return findings;
}

// Reviewed exceptions: "<path>[:<word>]  # why", the path relative to a scanned root's parent (as
// daemon/core/x.cpp), a whole file when no word is given.
struct NativeTextException {
  std::string path;
  std::string word;
  bool used = false;
};
std::vector<NativeTextException> native_text_exceptions;

void ReadNativeTextExceptions(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    native_text_exceptions.push_back({line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 1)});
  }
}

bool Excused(const std::string& relative, const std::string& word) {
  bool excused = false;
  for (auto& e : native_text_exceptions) {
    if (e.path == relative && (e.word.empty() || e.word == word)) excused = e.used = true;
  }
  return excused;
}

std::string native_text_root;
// The sources the Windows tree compiles (its compile_commands.json); empty: every source.
std::set<std::string> windows_sources;

std::set<std::string> windows_headers;

// The project headers that the Windows tree's sources include, directly or through other headers
// ("dir/file.h" from the project's root or beside the includer), leaving out includes under a
// condition that excludes Windows.
void FindIncludedHeaders(const fs::path& project) {
  std::vector<std::string> pending(windows_sources.begin(), windows_sources.end());
  std::set<std::string> seen(pending.begin(), pending.end());
  while (!pending.empty()) {
    const fs::path file = pending.back();
    pending.pop_back();
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::vector<bool> windows = WindowsLines(text);
    std::stringstream lines(text);
    std::string line;
    for (size_t number = 0; std::getline(lines, line); ++number) {
      if (!windows[number]) continue;
      const size_t hash = line.find_first_not_of(" \t");
      if (hash == std::string::npos || line.compare(hash, 1, "#") != 0) continue;
      const size_t include = line.find("include", hash);
      const size_t open = line.find('"', hash);
      if (include == std::string::npos || open == std::string::npos) continue;
      const size_t close = line.find('"', open + 1);
      if (close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      for (const fs::path& candidate : {project / name, file.parent_path() / name}) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        const std::string found = fs::weakly_canonical(candidate).string();
        if (seen.insert(found).second) {
          windows_headers.insert(found);
          pending.push_back(found);
        }
        break;
      }
    }
  }
}

void ReadCompiledSources(const fs::path& file) {
  std::ifstream in(file);
  for (const auto& command : nlohmann::json::parse(in)) {
    fs::path source = command.at("file").get<std::string>();
    if (source.is_relative()) source = fs::path(command.at("directory").get<std::string>()) / source;
    windows_sources.insert(fs::weakly_canonical(source).string());
  }
}

int CheckNativeText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::string relative = native_text_root.empty() ? path.generic_string() : fs::relative(path, native_text_root).generic_string();
  if (IsOtherSystemsFile(fs::path(relative)) || Excused(relative, "")) return 0;
  if (!windows_sources.empty()) {
    const std::string canonical = fs::weakly_canonical(path).string();
    if (!windows_sources.count(canonical) && !windows_headers.count(canonical)) return 0;
  }
  const LineIndex lines(text);
  int count = 0;
  for (const auto& finding : ScanNativeText(text, true)) {
    if (Excused(relative, finding.word)) continue;
    std::cout << relative << ":" << lines.Of(finding.at) << ": " << finding.what << "\n";
    ++count;
  }
  return count;
}

bool IsTestSource(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "tests" || part == "testing" || part == "testsupport") return true;
  }
  return false;
}

int CheckFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  int count = 0;
  if (catch_all_mode) {
    for (const auto& finding : ScanCatchAll(text)) {
      std::cout << path.string() << ":" << LineOf(text, finding.offset) << ": " << finding.what << "\n";
      ++count;
    }
    return count;
  }
  for (const auto& finding : Scan(text)) {
    std::cout << path.string() << ":" << LineOf(text, finding.offset) << ": " << finding.what
              << "; name it before the " << (finding.statement ? "statement" : "co_await") << "\n";
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int findings = 0;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "--catch-all") {
      catch_all_mode = true;
      continue;
    }
    if (std::string(argv[a]) == "--native-text") {
      native_text_mode = true;
      continue;
    }
    if (std::string(argv[a]) == "--compiled" && a + 1 < argc) {
      ReadCompiledSources(argv[++a]);
      continue;
    }
    if (std::string(argv[a]) == "--exceptions" && a + 1 < argc) {
      ReadNativeTextExceptions(argv[++a]);
      continue;
    }
    const fs::path root(argv[a]);
    if (native_text_mode) native_text_root = fs::is_regular_file(root) ? "" : root.parent_path().string();
    if (native_text_mode && !windows_sources.empty() && windows_headers.empty() && !native_text_root.empty()) {
      FindIncludedHeaders(native_text_root);
    }
    if (fs::is_regular_file(root)) {
      findings += native_text_mode ? CheckNativeText(root) : CheckFile(root);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      if (catch_all_mode && IsTestSource(entry.path())) continue;
      findings += native_text_mode ? CheckNativeText(entry.path()) : CheckFile(entry.path());
    }
  }
  for (const auto& e : native_text_exceptions) {
    if (!e.used && native_text_root.size()) std::cout << "an exception that no longer applies: " << e.path << (e.word.empty() ? "" : ":" + e.word) << "\n";
  }
  if (native_text_mode) {
    if (findings > 0) std::cout << findings << " narrow crossing(s) of the Windows boundary\n";
    return findings > 0 ? 1 : 0;
  }
  if (findings > 0 && catch_all_mode) std::cout << findings << " catch-all block(s) that may swallow a cancellation\n";
  if (findings > 0 && !catch_all_mode) std::cout << findings << " expression(s) GCC 12 miscompiles\n";
  return findings > 0 ? 1 : 0;
}
