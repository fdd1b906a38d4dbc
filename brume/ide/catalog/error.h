#pragma once
// The catalog's failure: a message and the text of its cause, shown as "message: cause".

#include <optional>
#include <stdexcept>
#include <string>

namespace brume::catalog {

class CatalogError : public std::exception {
 public:
  explicit CatalogError(std::string message, std::optional<std::string> cause = std::nullopt)
      : message_(std::move(message)), cause_(std::move(cause)), text_(cause_ ? message_ + ": " + *cause_ : message_) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& cause() const { return cause_; }
  const std::string& text() const { return text_; }

 private:
  std::string message_;
  std::optional<std::string> cause_;
  std::string text_;
};

}  // namespace brume::catalog
