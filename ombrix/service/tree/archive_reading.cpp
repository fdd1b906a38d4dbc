#include "ombrix/service/tree/archive_reading.h"

#include <archive.h>

#include <string_view>

namespace ombrix::service::tree {

std::optional<ArchiveFormat> ArchiveFormatOf(const std::string& name) {
  auto ends = [&](std::string_view suffix) { return name.size() >= suffix.size() && name.ends_with(suffix); };
  if (ends(".zip")) return ArchiveFormat::kZip;
  if (ends(".tar.gz") || ends(".tgz")) return ArchiveFormat::kGzip;
  if (ends(".tar.bz2") || ends(".tbz2")) return ArchiveFormat::kBzip2;
  if (ends(".tar.xz") || ends(".txz")) return ArchiveFormat::kXz;
  if (ends(".tar")) return ArchiveFormat::kTar;
  return std::nullopt;
}

void SupportArchiveFormat(archive* reader, ArchiveFormat format) {
  if (format == ArchiveFormat::kZip) {
    archive_read_support_format_zip(reader);
    return;
  }
  archive_read_support_format_tar(reader);
  archive_read_support_format_gnutar(reader);
  if (format == ArchiveFormat::kGzip) archive_read_support_filter_gzip(reader);
  if (format == ArchiveFormat::kBzip2) archive_read_support_filter_bzip2(reader);
  if (format == ArchiveFormat::kXz) archive_read_support_filter_xz(reader);
}

std::optional<std::string> CopyEntryData(archive* reader, const BlockWriter& write) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status < ARCHIVE_WARN) return ArchiveErrorOf(reader, "read error");
    if (auto failure = write(block, size, offset)) return failure;
  }
}

std::string ArchiveErrorOf(archive* handle, const char* otherwise) {
  return archive_error_string(handle) ? archive_error_string(handle) : otherwise;
}

}  // namespace ombrix::service::tree
