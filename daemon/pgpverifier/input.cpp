#include "daemon/pgpverifier/input.h"

#include "daemon/pgpverifier/packets.h"

namespace infra::pgpVerifier {
namespace {

// Key bundles, signatures and checksum files are read whole; none of ours is larger.
constexpr size_t kMaxWholeBytes = 16 << 20;

}  // namespace

std::ifstream openInput(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) throw quill::util::IOException("Cannot open " + file.string());
  return input;
}

void forEachPiece(std::istream& input, size_t pieceSize, const std::string& failure,
                  const std::function<void(std::string_view)>& consume) {
  std::string buffer(pieceSize, '\0');
  while (input) {
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    consume(std::string_view(buffer.data(), static_cast<size_t>(input.gcount())));
  }
  if (input.bad()) throw quill::util::IOException(failure);
}

std::string readWhole(std::istream& input) {
  std::string bytes;
  forEachPiece(input, 16384, "Cannot read verification input", [&](std::string_view piece) {
    if (piece.size() > kMaxWholeBytes - bytes.size()) throw PgpFormatException("Verification input is larger than 16 MiB");
    bytes.append(piece);
  });
  return bytes;
}

}  // namespace infra::pgpVerifier
