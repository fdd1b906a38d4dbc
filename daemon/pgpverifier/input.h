#pragma once
// How the verifier reads its inputs: files opened for binary reading, streams handed on in pieces
// or read whole under a cap.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace infra::pgpVerifier {

// `file` opened for binary reading; throws an IOException when it cannot be.
std::ifstream openInput(const std::filesystem::path& file);

// Hands what is left in `input` to `consume`, in pieces of at most `pieceSize` bytes; throws an
// IOException with `failure` when reading fails.
void forEachPiece(std::istream& input, size_t pieceSize, const std::string& failure,
                  const std::function<void(std::string_view)>& consume);

// A stream read whole, for the inputs that are parsed whole (key bundles, signatures, checksum
// files); fails past 16 MiB.
std::string readWhole(std::istream& input);

}  // namespace infra::pgpVerifier
