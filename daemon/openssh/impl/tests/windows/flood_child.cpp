// A child for the pipe test: writes one mebibyte to standard output and one to standard error, in
// turns, then keeps both open until its standard input ends, and exits with 0.

#include "daemon/openssh/impl/tests/windows/flood_pattern.h"

#include <windows.h>

#include <vector>

int main() {
  using app::daemon::openssh::testing::floodByte;
  using app::daemon::openssh::testing::kFloodBytes;
  const HANDLE streams[2] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  constexpr size_t kPiece = 16384;
  std::vector<unsigned char> piece(kPiece);
  for (size_t at = 0; at < kFloodBytes; at += kPiece) {
    for (int stream = 0; stream < 2; ++stream) {
      for (size_t i = 0; i < kPiece; ++i) piece[i] = floodByte(stream, at + i);
      DWORD written = 0;
      for (DWORD done = 0; done < kPiece; done += written) {
        if (!WriteFile(streams[stream], piece.data() + done, static_cast<DWORD>(kPiece - done), &written, nullptr)) return 2;
      }
    }
  }
  char buffer[64];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  return 0;
}
