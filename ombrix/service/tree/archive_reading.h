#pragma once
// What both platforms' extraction share about reading an archive: the format its name's ending
// chooses, the reader set up for that format, the data of an entry block by block, and libarchive's
// text of a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct archive;

namespace ombrix::service::tree {

enum class ArchiveFormat { kZip, kGzip, kBzip2, kXz, kTar };

// From the file name's ending: .zip, .tar.gz or .tgz, .tar.bz2 or .tbz2, .tar.xz or .txz, .tar.
std::optional<ArchiveFormat> ArchiveFormatOf(const std::string& name);
// Lets `reader` read `format` only.
void SupportArchiveFormat(archive* reader, ArchiveFormat format);
// Hands each data block of the entry `reader` is at to `write` (its bytes and their offset in the
// entry) until the entry's end; the text of the first failure, the reader's or the writer's.
using BlockWriter =
    std::function<std::optional<std::string>(const void* block, std::size_t size, std::int64_t offset)>;
std::optional<std::string> CopyEntryData(archive* reader, const BlockWriter& write);
// The handle's error text, or `otherwise` when it has none.
std::string ArchiveErrorOf(archive* handle, const char* otherwise);

}  // namespace ombrix::service::tree
