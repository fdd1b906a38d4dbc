// Finds the expressions that GCC 12 miscompiles (see the note in kernel/runtime/runtime.h): a lambda
// that captures by value, or a braced temporary, written inside a co_await expression, and a co_await
// in the condition of an if, while or switch. Prints each as "file:line: ..." and fails when there is one.
//
//   co_await_check <file or folder>...

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

size_t LineOf(const std::string& text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

bool IsSource(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

int CheckFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  int count = 0;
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
    const fs::path root(argv[a]);
    if (fs::is_regular_file(root)) {
      findings += CheckFile(root);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && IsSource(entry.path())) findings += CheckFile(entry.path());
    }
  }
  if (findings > 0) std::cout << findings << " expression(s) GCC 12 miscompiles\n";
  return findings > 0 ? 1 : 0;
}
