#pragma once
// Extracting an archive (zip; tar plain or with gzip, bzip2 or xz, chosen by the name's ending) into
// a target directory. libarchive reads; the entries are written by our own code relative to the
// opened target directory, one component at a time without following links, so nothing lands
// outside it: absolute names, ".." components and paths through a symbolic link are refused, as are
// hard links that leave the target. Device and FIFO entries are skipped.

#include <string>

namespace ombrix::service::tree {

struct ExtractOutcome {
  enum class Kind { kSuccessful, kArchiveDoesNotExist, kUnsupportedFormat, kPermissionDenied, kOther } kind;
  std::string text;  // of kOther
};

ExtractOutcome ExtractArchive(const std::string& archive, const std::string& target);

}  // namespace ombrix::service::tree
