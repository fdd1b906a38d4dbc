#include "daemon/sshdeploy/progress_input_stream.h"

namespace app::daemon::ssh::deploy {

ProgressInputStream::ProgressInputStream(std::istream& wrapped, Listener& listener, int64_t reportStep)
    : std::istream(nullptr), wrapped_(wrapped), listener_(listener), reportStep_(reportStep), buffer_(*this) {
  rdbuf(&buffer_);
}

int ProgressInputStream::read() {
  const auto c = wrapped_.rdbuf()->sbumpc();
  if (c == std::char_traits<char>::eof()) return -1;
  increaseAndNotify(1);
  return static_cast<unsigned char>(c);
}

int64_t ProgressInputStream::read(char* buffer, int64_t offset, int64_t length) {
  if (length == 0) return 0;
  const auto n = wrapped_.rdbuf()->sgetn(buffer + offset, length);
  if (n <= 0) return -1;
  increaseAndNotify(n);
  return n;
}

void ProgressInputStream::increaseAndNotify(int64_t count) {
  bytesRead_ += count;
  const int64_t step = bytesRead_ / reportStep_;
  if (step != lastReportedStep_) {
    lastReportedStep_ = step;
    listener_.onProgress(bytesRead_);
  }
}

ProgressInputStream::Buffer::int_type ProgressInputStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const int c = owner_.read();
  if (c < 0) return traits_type::eof();
  one_ = static_cast<char>(c);
  setg(&one_, &one_, &one_ + 1);
  return traits_type::to_int_type(one_);
}

std::streamsize ProgressInputStream::Buffer::xsgetn(char* s, std::streamsize n) {
  std::streamsize taken = 0;
  if (gptr() < egptr() && n > 0) {  // a byte that underflow already counted
    *s = *gptr();
    gbump(1);
    taken = 1;
  }
  if (taken == n) return taken;
  const int64_t got = owner_.read(s, taken, n - taken);
  return got < 0 ? taken : taken + got;
}

}  // namespace app::daemon::ssh::deploy
