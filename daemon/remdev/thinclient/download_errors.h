#pragma once
// The closed family of expected failures on the road of a thin-client download. Each member names
// what failed (a URL or a path, and for HTTP the status); callers read the member's kind and fields,
// never its message.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "kernel/base/errors.h"
#include "kernel/base/suppressed_failures.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

// Failures of clean-up that came after one of these are suppressed on it.
class FrontendDownloadException : public quill::util::Error, public quill::util::SuppressedFailures {
 public:
  using Error::Error;
};

class ArchiveExtractionException final : public FrontendDownloadException {
 public:
  ArchiveExtractionException(std::string message, std::filesystem::path archivePath, std::exception_ptr cause)
      : FrontendDownloadException(std::move(message), std::move(cause)), archivePath(std::move(archivePath)) {}
  const std::filesystem::path archivePath;
};

class ArchiveVerificationException final : public FrontendDownloadException {
 public:
  ArchiveVerificationException(std::string message, std::filesystem::path archivePath, std::exception_ptr cause)
      : FrontendDownloadException(std::move(message), std::move(cause)), archivePath(std::move(archivePath)) {}
  const std::filesystem::path archivePath;
};

class FileModificationException final : public FrontendDownloadException {
 public:
  FileModificationException(std::string message, std::filesystem::path path, std::exception_ptr cause)
      : FrontendDownloadException(std::move(message), std::move(cause)), path(std::move(path)) {}
  const std::filesystem::path path;
};

class ManifestGenerationException final : public FrontendDownloadException {
 public:
  ManifestGenerationException(std::string message, std::filesystem::path path, std::exception_ptr cause = nullptr)
      : FrontendDownloadException(std::move(message), std::move(cause)), path(std::move(path)) {}
  const std::filesystem::path path;
};

class NetworkException final : public FrontendDownloadException {
 public:
  NetworkException(std::string url, std::exception_ptr cause)
      : FrontendDownloadException("Failed to download " + url, std::move(cause)), url(std::move(url)) {}
  const std::string url;
};

class NotFoundException final : public FrontendDownloadException {
 public:
  explicit NotFoundException(std::string url)
      : FrontendDownloadException("Required artifact was not found: " + url), url(std::move(url)) {}
  const std::string url;
};

class TimeoutException final : public FrontendDownloadException {
 public:
  explicit TimeoutException(std::string url, std::exception_ptr cause = nullptr)
      : FrontendDownloadException("Timed out while downloading " + url, std::move(cause)), url(std::move(url)) {}
  const std::string url;
};

class UnexpectedHttpStatusException final : public FrontendDownloadException {
 public:
  UnexpectedHttpStatusException(std::string url, int32_t statusCode)
      : FrontendDownloadException("Failed to download " + url + " (HTTP " + std::to_string(statusCode) + ")"),
        url(std::move(url)),
        statusCode(statusCode) {}
  const std::string url;
  const int32_t statusCode;
};

class UnsupportedArchiveFormatException final : public FrontendDownloadException {
 public:
  UnsupportedArchiveFormatException(std::string message, std::filesystem::path archivePath)
      : FrontendDownloadException(std::move(message)), archivePath(std::move(archivePath)) {}
  const std::filesystem::path archivePath;
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
