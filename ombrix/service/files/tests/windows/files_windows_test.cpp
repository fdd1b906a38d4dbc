// The file service of the Windows build over real files under Wine: opened files (open, read, seek,
// write, truncate, fstat, close), the identity of a file closed automatically and opened again, file
// information by path and by opened file, a streaming write and the drives.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/files/file_handlers.h"
#include "ombrix/service/files/file_service.h"
#include "ombrix/transport/special_channel.h"
#include "ombrix/service/streaming_write.h"
#include "ombrix/windows/win32/windows_headers.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrix::service::files;

class FilesOnWindows : public ::testing::Test {
 protected:
  FilesOnWindows() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {
    dir_ = fs::temp_directory_path() / ("ombrix-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(GetTickCount64()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  ~FilesOnWindows() override {
    work_.reset();
    thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The task's result, run on the case's loop (held in an optional: a future needs a default value).
  template <class T>
  T Run(asio::awaitable<T> task) {
    auto held = [](asio::awaitable<T> task) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(task); };
    return *asio::co_spawn(context_, held(std::move(task)), asio::use_future).get();
  }
  // A UTF-8 path under the case's folder, written with backslashes.
  std::string PathOf(const std::string& name) const {
    const auto text = (dir_ / fs::u8path(name)).u8string();
    return std::string(text.begin(), text.end());
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / fs::u8path(name), std::ios::binary) << text;
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(dir_ / fs::u8path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  OpenedFileId Open(const std::string& path, OpenOptions options) {
    auto opened = Run(service_->OpenFile(path, std::move(options)));
    if (auto* failure = std::get_if<FsFailure>(&opened)) ADD_FAILURE() << failure->DebugForm();
    return std::get<OpenResult>(opened).file.id;
  }
  std::string Read(OpenedFileId id, std::uint64_t size, std::optional<std::uint64_t> position = std::nullopt) {
    auto read = Run(service_->ReadFile(id, size, position));
    if (auto* failure = std::get_if<FsFailure>(&read)) {
      ADD_FAILURE() << failure->DebugForm();
      return {};
    }
    return *std::get<ReadResult>(read).data;
  }

  static inline int counter_ = 0;
  ombrix::lifecycle::AgentRuntime agent_{1};  // the blocking pool of the file calls
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  fs::path dir_;
  std::shared_ptr<FileService> service_ = FileService::Create();
};

WriteOptions ReadWrite(CreationPolicy policy = CreationPolicy::kAllowCreate) { return WriteOptions{true, false, false, policy, false}; }

TEST_F(FilesOnWindows, OpenWriteSeekReadTruncateAndClose) {
  const auto path = PathOf("note.txt");
  const auto id = Open(path, ReadWrite());
  auto written = Run(service_->WriteFile(id, std::nullopt, std::make_shared<const std::string>("hello world")));
  ASSERT_EQ(std::get<std::uint64_t>(written), 11u);
  EXPECT_EQ(std::get<std::uint64_t>(Run(service_->SeekFile(id, 0, Whence::kFromStart))), 0u);
  EXPECT_EQ(Read(id, 5), "hello");
  // A read at a position leaves the offset where it was.
  EXPECT_EQ(Read(id, 100, 6), "world");
  EXPECT_EQ(Read(id, 1), " ");
  EXPECT_EQ(std::get<std::uint64_t>(Run(service_->SeekFile(id, -2, Whence::kFromEnd))), 9u);
  EXPECT_EQ(Read(id, 10), "ld");
  // A write at a position leaves it too.
  ASSERT_EQ(std::get<std::uint64_t>(Run(service_->WriteFile(id, 0, std::make_shared<const std::string>("J")))), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(Run(service_->SeekFile(id, 0, Whence::kCurrent))), 11u);
  ASSERT_TRUE(std::holds_alternative<std::monostate>(Run(service_->TruncateFile(id, 5))));

  auto stat = Run(service_->Fstat(id));
  ASSERT_TRUE(std::holds_alternative<Stat>(stat)) << std::get<IoFailure>(stat).Display();
  const auto info = ToFileInfo(std::get<Stat>(stat));
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.size, 5u);
  EXPECT_TRUE(std::holds_alternative<ombrix::protocol::FileInfo::PermissionsWindows>(info.permissions));
  EXPECT_TRUE(std::holds_alternative<ombrix::protocol::FileInfo::WindowsIdentity>(info.file_identity));
  EXPECT_TRUE(info.last_modified_time.has_value());

  ASSERT_TRUE(std::holds_alternative<std::monostate>(Run(service_->CloseFile(id))));
  EXPECT_EQ(ReadText("note.txt"), "Jello");
  auto after = Run(service_->ReadFile(id, 1, std::nullopt));
  EXPECT_EQ(std::get<FsFailure>(after).kind, FsKind::kUnknownFile);
  EXPECT_EQ(std::get<FsFailure>(Run(service_->CloseFile(id))).kind, FsKind::kUnknownFile);
  auto gone = Run(service_->Fstat(id));
  EXPECT_EQ(std::get<IoFailure>(gone).Display(), "entity not found");
}

TEST_F(FilesOnWindows, AnAppendingFileWritesAtItsEndOnly) {
  WriteText("log.txt", "ab");
  const auto id = Open(PathOf("log.txt"), WriteOptions{false, true, false, CreationPolicy::kAllowCreate, false});
  ASSERT_EQ(std::get<std::uint64_t>(Run(service_->WriteFile(id, std::nullopt, std::make_shared<const std::string>("cd")))), 2u);
  ASSERT_EQ(std::get<std::uint64_t>(Run(service_->WriteFile(id, 0, std::make_shared<const std::string>("ef")))), 2u);
  Run(service_->CloseFile(id));
  EXPECT_EQ(ReadText("log.txt"), "abcdef");
}

TEST_F(FilesOnWindows, OpenFailuresAreClassifiedByTheirWindowsCause) {
  WriteText("present.txt", "x");
  fs::create_directories(dir_ / "folder");
  struct Case {
    const char* what;
    std::string path;
    OpenOptions options;
    FsKind kind;
  } cases[] = {
      {"only create over a file", PathOf("present.txt"), ReadWrite(CreationPolicy::kOnlyCreate), FsKind::kAlreadyExists},
      {"only open a missing file", PathOf("missing.txt"), ReadWrite(CreationPolicy::kOnlyOpenExisting), FsKind::kDoesNotExist},
      {"read a missing file", PathOf("missing.txt"), ReadOptions{}, FsKind::kDoesNotExist},
      {"read under a missing folder", PathOf("none\\missing.txt"), ReadOptions{}, FsKind::kDoesNotExist},
      {"read a folder", PathOf("folder"), ReadOptions{}, FsKind::kIsDirectory},
      {"append and truncate", PathOf("present.txt"), WriteOptions{false, true, true, CreationPolicy::kAllowCreate, false},
       FsKind::kOther},
  };
  for (const auto& c : cases) {
    auto opened = Run(service_->OpenFile(c.path, c.options));
    ASSERT_TRUE(std::holds_alternative<FsFailure>(opened)) << c.what;
    EXPECT_EQ(std::get<FsFailure>(opened).kind, c.kind) << c.what << ": " << std::get<FsFailure>(opened).DebugForm();
  }
  EXPECT_EQ(service_->table().open_count(), 0u);
  EXPECT_EQ(ReadText("present.txt"), "x");
}

TEST_F(FilesOnWindows, MissingParentsAreCreatedWhateverTheSeparator) {
  const auto path = PathOf("one/two\\three/file.txt");
  const auto id = Open(path, WriteOptions{false, false, false, CreationPolicy::kOnlyCreate, true});
  Run(service_->WriteFile(id, std::nullopt, std::make_shared<const std::string>("deep")));
  Run(service_->CloseFile(id));
  EXPECT_EQ(ReadText("one/two/three/file.txt"), "deep");
  WriteText("plain", "x");
  auto under_file = Run(service_->OpenFile(PathOf("plain/inner/file.txt"), WriteOptions{false, false, false,
                                                                                          CreationPolicy::kAllowCreate, true}));
  ASSERT_TRUE(std::holds_alternative<FsFailure>(under_file));
  EXPECT_EQ(std::get<FsFailure>(under_file).message, "Failed to create parent directories");
}

class Reopening : public FilesOnWindows {
 protected:
  // Opens `name` whole with an automatic close at its end: the identity handed out.
  AutoCloseInfo ReadWhole(const std::string& name) {
    ReadOptions options;
    options.read_first_bytes = 100;
    options.auto_close_after_eof = true;
    auto opened = Run(service_->OpenFile(PathOf(name), options));
    if (auto* failure = std::get_if<FsFailure>(&opened)) ADD_FAILURE() << failure->DebugForm();
    auto& result = std::get<OpenResult>(opened);
    EXPECT_TRUE(result.first_chunk_is_last);
    EXPECT_TRUE(result.auto_close.has_value());
    return result.auto_close.value_or(AutoCloseInfo{});
  }
  FsOutcome<OpenResult> Reopen(const std::string& name, AutoCloseInfo info) {
    ReadOptions options;
    options.auto_close_after_eof = true;
    options.reopen = info;
    return Run(service_->OpenFile(PathOf(name), options));
  }
};

TEST_F(Reopening, TheSameFileReopensAtItsEndAndReadsWhatWasAppended) {
  WriteText("grow.log", "data");
  const auto info = ReadWhole("grow.log");
  EXPECT_TRUE(info.windows_identity);
  EXPECT_EQ(info.eof_position, 4u);
  EXPECT_EQ(service_->table().open_count(), 0u) << "closed at its end";
  std::ofstream(dir_ / "grow.log", std::ios::app | std::ios::binary) << "+more";
  auto reopened = Reopen("grow.log", info);
  ASSERT_TRUE(std::holds_alternative<OpenResult>(reopened)) << std::get<FsFailure>(reopened).DebugForm();
  const auto id = std::get<OpenResult>(reopened).file.id;
  EXPECT_EQ(Read(id, 100), "+more");
  // The end again: the file closes and hands out the identity once more.
  auto end = Run(service_->ReadFile(id, 100, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<ReadResult>(end));
  ASSERT_TRUE(std::get<ReadResult>(end).auto_close.has_value());
  EXPECT_EQ(std::get<ReadResult>(end).auto_close->eof_position, 9u);
  EXPECT_EQ(std::get<ReadResult>(end).auto_close->file_index_low, info.file_index_low);
  EXPECT_EQ(std::get<FsFailure>(Run(service_->ReadFile(id, 1, std::nullopt))).kind, FsKind::kUnknownFile);
}

TEST_F(Reopening, AFileThatTookThePathIsRefused) {
  WriteText("target.txt", "first");
  const auto info = ReadWhole("target.txt");
  WriteText("other.txt", "second file");
  ASSERT_TRUE(MoveFileExW((dir_ / "other.txt").c_str(), (dir_ / "target.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  auto reopened = Reopen("target.txt", info);
  ASSERT_TRUE(std::holds_alternative<FsFailure>(reopened));
  const auto& failure = std::get<FsFailure>(reopened);
  EXPECT_EQ(failure.kind, FsKind::kDoesNotExist);
  EXPECT_EQ(failure.message,
            "The identity of the file being reopened does not match the identity of the file that was autoclosed");
  EXPECT_EQ(service_->table().open_count(), 0u);
}

TEST_F(Reopening, APosixIdentityOrAVanishedFileIsRefused) {
  WriteText("kept.txt", "abc");
  auto info = ReadWhole("kept.txt");
  AutoCloseInfo posix = info;
  posix.windows_identity = false;
  auto refused = Reopen("kept.txt", posix);
  ASSERT_TRUE(std::holds_alternative<FsFailure>(refused));
  EXPECT_EQ(std::get<FsFailure>(refused).kind, FsKind::kOther);
  EXPECT_EQ(std::get<FsFailure>(refused).message, "Received POSIX file identity information for a file on Windows");
  fs::remove(dir_ / "kept.txt");
  auto vanished = Reopen("kept.txt", info);
  ASSERT_TRUE(std::holds_alternative<FsFailure>(vanished));
  EXPECT_EQ(std::get<FsFailure>(vanished).kind, FsKind::kDoesNotExist);
}

TEST_F(Reopening, TheIdentityTravelsThroughTheProtocolAndBack) {
  using namespace ombrix::protocol;
  WriteText("wire.txt", "xyz");
  FileHandlers handlers(service_, ombrix::transport::BinaryChannel{std::shared_ptr<ombrix::transport::SpecialChannel>{}});
  OpenFileRequest request;
  request.path = Path{PathOf("wire.txt")};
  request.read = true;
  request.read_first_bytes = 64;
  request.auto_close_after_eof = true;
  auto answer = Run(handlers.open_file({{}, request, {}}));
  ASSERT_TRUE(answer.ok());
  const auto& first = answer.value().message.first_data_chunk;
  ASSERT_TRUE(first && first->auto_close_file_information);
  const auto& carried = first->auto_close_file_information->file_identity;
  ASSERT_TRUE(std::holds_alternative<AutoCloseFileInformation::WindowsFileIdentity>(carried));
  const auto& id = std::get<AutoCloseFileInformation::WindowsFileIdentity>(carried).value;

  StatRequest stat;
  stat.file_kind = StatRequest::FileAsPath{FileAsPath{Path{PathOf("wire.txt")}, 0}};
  auto stated = Run(handlers.stat({{}, stat, {}}));
  ASSERT_TRUE(stated.ok());
  const auto& info = std::get<StatResult::FileInfo>(stated.value().message.result).value;
  EXPECT_EQ(std::get<FileInfo::WindowsIdentity>(info.file_identity).value, id);

  OpenFileRequest again = request;
  again.read_first_bytes.reset();
  again.auto_close_file_information = first->auto_close_file_information;
  auto reopened = Run(handlers.open_file({{}, again, {}}));
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(reopened.value().message.opened_file_id.has_value()) << reopened.value().message.error_message.value_or("");
}

TEST_F(FilesOnWindows, FileInformationByPathTellsWindowsAttributesAndFailures) {
  WriteText("plain.txt", "12345");
  WriteText("locked.txt", "x");
  ASSERT_TRUE(SetFileAttributesW((dir_ / "locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_directories(dir_ / "folder");
  auto info_of = [&](const std::string& name) {
    auto stat = Run(service_->StatPath(PathOf(name), SymlinkPolicy::kResolveAndFollow));
    if (auto* failure = std::get_if<IoFailure>(&stat)) ADD_FAILURE() << name << ": " << failure->Display();
    return ToFileInfo(std::get<Stat>(stat));
  };
  auto rights = [](const ombrix::protocol::FileInfo& info) {
    return std::get<ombrix::protocol::FileInfo::PermissionsWindows>(info.permissions).value.access_rights;
  };
  const auto plain = info_of("plain.txt");
  EXPECT_EQ(plain.type, 2);
  EXPECT_EQ(plain.size, 5u);
  EXPECT_EQ(rights(plain), 0x001F01FFu);
  EXPECT_EQ(rights(info_of("locked.txt")), 0x000D00E9u);
  const auto folder = info_of("folder");
  EXPECT_EQ(folder.type, 1);
  EXPECT_EQ(folder.size, 0u);
  EXPECT_FALSE(folder.case_sensitivity.has_value());
  SetFileAttributesW((dir_ / "locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

  auto missing = Run(service_->StatPath(PathOf("missing.txt"), SymlinkPolicy::kDoNotResolve));
  ASSERT_TRUE(std::holds_alternative<IoFailure>(missing));
  const auto message = ErrnoMessageOf(std::get<IoFailure>(missing));
  EXPECT_EQ(message.errno_, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(message.kind, 1) << "does not exist";
  EXPECT_NE(message.message.find("(os error 2)"), std::string::npos) << message.message;
  const auto under_file = ErrnoMessageOf(std::get<IoFailure>(Run(service_->StatPath(PathOf("plain.txt\\x"), SymlinkPolicy::kDoNotResolve))));
  EXPECT_NE(under_file.kind, 0) << under_file.message;
}

TEST_F(FilesOnWindows, AStreamingWriteCreatesItsFileFromTheChunks) {
  auto chunks = std::make_shared<ombrix::service::ChunkQueue>(context_, ombrix::service::kChunkQueueCapacity);
  const std::string big(300000, 'z');
  ASSERT_TRUE(chunks->try_send(boost::system::error_code{}, std::make_shared<const std::string>("head:")));
  ASSERT_TRUE(chunks->try_send(boost::system::error_code{}, std::make_shared<const std::string>(big)));
  ASSERT_TRUE(chunks->try_send(boost::system::error_code{}, ombrix::transport::SharedBytes{}));
  ombrix::service::WriteTarget target{PathOf("up\\loaded.bin"), 1, false, false, true};
  auto outcome = Run(service_->StreamingWrite(chunks, target));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(outcome)) << std::get<ombrix::service::WriterFailure>(outcome).text;
  EXPECT_EQ(std::get<std::uint64_t>(outcome), 5u + big.size());
  EXPECT_EQ(ReadText("up/loaded.bin"), "head:" + big);

  // Only create, over the file just written: refused with the Windows code.
  auto again = std::make_shared<ombrix::service::ChunkQueue>(context_, ombrix::service::kChunkQueueCapacity);
  auto refused = Run(service_->StreamingWrite(again, target));
  ASSERT_TRUE(std::holds_alternative<ombrix::service::WriterFailure>(refused));
  EXPECT_EQ(std::get<ombrix::service::WriterFailure>(refused).error_number, ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText("up/loaded.bin"), "head:" + big);
}

TEST_F(FilesOnWindows, AStreamingWriteCallAnswersOnceWithItsCount) {
  using namespace ombrix::protocol;
  using Item = ombrix::transport::MessageStream<StreamingWriteMessage>::Item;
  FileHandlers handlers(service_, ombrix::transport::BinaryChannel{std::shared_ptr<ombrix::transport::SpecialChannel>{}});
  auto call = [&](std::string path, int policy, std::vector<std::string> chunks) -> asio::awaitable<StreamingWriteResponse> {
    auto items = std::make_shared<std::vector<Item>>();
    StreamingWriteMessage meta;
    StreamingWriteMeta fields;
    fields.path = Path{std::move(path)};
    fields.creation_policy = policy;
    meta.message = StreamingWriteMessage::Metadata{fields};
    items->push_back(Item(meta));
    for (auto& chunk : chunks) {
      StreamingWriteMessage message;
      message.message = StreamingWriteMessage::Chunk{Bytes(chunk.begin(), chunk.end())};
      items->push_back(Item(message));
    }
    auto next = std::make_shared<std::size_t>(0);
    ombrix::transport::MessageStream<StreamingWriteMessage> stream([items, next]() -> asio::awaitable<std::optional<Item>> {
      if (*next >= items->size()) co_return std::nullopt;
      co_return (*items)[(*next)++];
    });
    // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
    RequestStream<StreamingWriteMessage> request{{}, std::move(stream), {}};
    auto started = handlers.streaming_write(std::move(request));
    auto answer = co_await std::move(started);
    EXPECT_TRUE(answer.ok());
    auto first = co_await answer.value().message.Next();
    EXPECT_TRUE(first && first->index() == 0);
    auto second = co_await answer.value().message.Next();
    EXPECT_FALSE(second) << "exactly one answer";
    co_return std::get<0>(*first);
  };
  auto written = Run(call(PathOf("sent.txt"), 0, {"ab", "cde"}));
  EXPECT_EQ(written.result, StreamingWriteResponse::Result(StreamingWriteResponse::BytesWritten{5}));
  EXPECT_EQ(ReadText("sent.txt"), "abcde");
  // The failures by their Windows causes: a missing folder, and only create over a file.
  auto missing = Run(call(PathOf("none\\sent.txt"), 0, {"x"}));
  EXPECT_TRUE(std::holds_alternative<StreamingWriteResponse::FileNotOpened>(missing.result));
  auto exists = Run(call(PathOf("sent.txt"), 1, {"x"}));
  EXPECT_TRUE(std::holds_alternative<StreamingWriteResponse::DiskQuotaExceeded>(exists.result));
  EXPECT_EQ(ReadText("sent.txt"), "abcde");
}

TEST_F(FilesOnWindows, AStreamingReadSendsTheWholeFileInChunks) {
  std::string content(kStreamingChunkSize + 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  WriteText("big.bin", content);
  auto [sender, receiver] = ChunkQueue::Create(2);
  auto read = [&, sender = sender]() mutable -> asio::awaitable<FsOutcome<std::monostate>> {
    auto outcome = co_await service_->StreamingRead(PathOf("big.bin"), std::move(sender));
    co_return outcome;
  };
  auto producer = asio::co_spawn(context_, read(), asio::use_future);
  sender.reset();
  auto collect = [receiver = receiver]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> chunks;
    while (auto chunk = co_await receiver->Receive()) chunks.push_back(**chunk);
    co_return chunks;
  };
  const auto chunks = Run(collect());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(producer.get()));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), kStreamingChunkSize);
  EXPECT_EQ(chunks[0] + chunks[1], content);

  auto [no_sender, no_receiver] = ChunkQueue::Create(2);
  auto missing = Run(service_->StreamingRead(PathOf("missing.bin"), no_sender));
  ASSERT_TRUE(std::holds_alternative<FsFailure>(missing));
  EXPECT_EQ(std::get<FsFailure>(missing).kind, FsKind::kDoesNotExist);
}

TEST(DrivesOnWindows, TheRootDirectoriesAreThePresentDrivesInOrder) {
  const auto roots = FileService::RootDirectories();
  ASSERT_FALSE(roots.empty());
  for (const auto& root : roots) {
    ASSERT_EQ(root.size(), 3u) << root;
    EXPECT_TRUE(root[0] >= 'A' && root[0] <= 'Z') << root;
    EXPECT_EQ(root.substr(1), ":\\");
    EXPECT_NE(GetDriveTypeW(std::wstring(root.begin(), root.end()).c_str()), static_cast<UINT>(DRIVE_NO_ROOT_DIR)) << root;
  }
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 2u);
  const std::string system_drive = std::string(1, static_cast<char>(std::toupper(static_cast<char>(system[0])))) + ":\\";
  EXPECT_NE(std::find(roots.begin(), roots.end(), system_drive), roots.end()) << system_drive;
}

}  // namespace
