#pragma once
// An input stream over another that counts the bytes read through it and reports the count each time
// it crosses into a new multiple of the report step.

#include <cstdint>
#include <istream>
#include <streambuf>

namespace app::daemon::ssh::deploy {

class ProgressInputStream : public std::istream {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void onProgress(int64_t bytesRead) = 0;
  };

  ProgressInputStream(std::istream& wrapped, Listener& listener, int64_t reportStep);

  // One byte (0 to 255), or -1 at the end.
  int read();
  // Up to `length` bytes into buffer + offset; the count, or -1 at the end.
  int64_t read(char* buffer, int64_t offset, int64_t length);
  void increaseAndNotify(int64_t count);
  int64_t bytesRead() const { return bytesRead_; }

 private:
  class Buffer final : public std::streambuf {
   public:
    explicit Buffer(ProgressInputStream& owner) : owner_(owner) {}

   protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;

   private:
    ProgressInputStream& owner_;
    char one_ = 0;
  };

  std::istream& wrapped_;
  Listener& listener_;
  int64_t reportStep_;
  int64_t bytesRead_ = 0;
  int64_t lastReportedStep_ = 0;
  Buffer buffer_;
};

}  // namespace app::daemon::ssh::deploy
