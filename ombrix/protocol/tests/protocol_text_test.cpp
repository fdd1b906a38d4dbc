// The log text forms against the strings the agent is known to write.

#include <gtest/gtest.h>

#include "ombrix/protocol/attributes_update.h"
#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::protocol {
namespace {

TEST(ProtocolTextTest, SingleLineFormsOfTheCatalogue) {
  ProcessInfo process{4711, 1, "/bin/sh", 5, "root"};
  ProcessInfo sparse{0, {}, {}, {}, {}};

  OmbrixInfoResponse info;
  info.pid = Pid{4711};
  info.architecture = "x86_64";
  info.unix_uid = 1000;
  info.unix_gid = 1000;
  info.build_info = OmbrixBuildInfo{"1.0", "abc"};
  info.path_to_binary = Path{"/o"};

  StartProcessRequest start;
  start.argv = {"sh", "-c"};
  start.env["A"] = "1";
  start.working_directory = Path{"/"};
  start.pty_or_stderr_redirection = StartProcessRequest::Pty{Pty{80, 24, true}};

  FileInfo directory;
  directory.type = static_cast<std::int32_t>(FileType::Directory);
  directory.size = 4096;
  FileInfo odd = directory;
  odd.type = 9;
  odd.case_sensitivity = 0;
  odd.permissions = FileInfo::PermissionsPosix{PosixPermissions{0, 0, 493}};

  ResolvedAddress localhost;
  localhost.port = 80;
  localhost.ip = ResolvedAddress::V4{V4Address{2130706433}};

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {TextOf(PosixFileIdentity{2, 7}), "PosixFileIdentity { inode_dev: 2, inode_ino: 7 }"},
      {TextOf(ReadResponse{{}, ReadResponse::Data{{1, 2}}}),
       "ReadResponse { auto_close_file_information: None, result: Some(Data([1, 2])) }"},
      {TextOf(ReadResponse{{}, ReadResponse::FileNotOpened{}}),
       "ReadResponse { auto_close_file_information: None, result: Some(FileNotOpened(Nothing)) }"},
      {TextOf(CanonicalizeResult{CanonicalizeResult::PathDoesNotExist{}}),
       "CanonicalizeResult { result: Some(PathDoesNotExist(())) }"},
      {TextOf(CreateDirectoryResponse{CreateDirectoryResponse::Successful{}}),
       "CreateDirectoryResponse { result: Some(Successful(Nothing)) }"},
      {TextOf(DeleteResponse{DeleteResponse::Successful{}}), "DeleteResponse { result: Some(Successful(())) }"},
      {TextOf(DeleteResponse{DeleteResponse::Other{}}), "DeleteResponse { result: Some(Other(\"\")) }"},
      {TextOf(CreateTemporaryEntryResponse{CreateTemporaryEntryResponse::SuccessPath{Path{"/tmp/a"}}}),
       "CreateTemporaryEntryResponse { result: Some(SuccessPath(Path { path: \"/tmp/a\" })) }"},
      {TextOf(ChangeAttributesResponse{ChangeAttributesResponse::DoesNotExist{}}),
       "ChangeAttributesResponse { result: Some(DoesNotExist(())) }"},
      {TextOf(MessageFromProcess{MessageFromProcess::StartSuccess{Pid{4711}}}),
       "MessageFromProcess { message: Some(StartSuccess(Pid { pid: 4711 })) }"},
      {TextOf(MessageFromProcess{MessageFromProcess::ExitStatus{ExitStatus{ExitStatus::Code{0}}}}),
       "MessageFromProcess { message: Some(ExitStatus(ExitStatus { status: Some(Code(0)) })) }"},
      {TextOf(MessageToProcess{MessageToProcess::StdinEof{}}), "MessageToProcess { message: Some(StdinEof(Nothing)) }"},
      {TextOf(ResizePtyResponse{ResizePtyResponse::Ok{true}}), "ResizePtyResponse { response: Some(Ok(true)) }"},
      {TextOf(TerminateProcessByPidResponse{TerminateProcessByPidResponse::Unsupported{}}),
       "TerminateProcessByPidResponse { result: Some(Unsupported(Nothing)) }"},
      {TextOf(KillProcessByPidResponse{true}), "KillProcessByPidResponse { delivered: true }"},
      {TextOf(process),
       "ProcessInfo { pid: 4711, parent_pid: Some(1), executable: Some(\"/bin/sh\"), start_epoch_ms: Some(5), "
       "user: Some(\"root\") }"},
      {TextOf(sparse), "ProcessInfo { pid: 0, parent_pid: None, executable: None, start_epoch_ms: None, user: None }"},
      {TextOf(info),
       "OmbrixInfoResponse { pid: Some(Pid { pid: 4711 }), architecture: \"x86_64\", unix_uid: 1000, unix_gid: 1000, "
       "build_info: Some(OmbrixBuildInfo { version: \"1.0\", protocol_hash: \"abc\" }), "
       "path_to_binary: Some(Path { path: \"/o\" }) }"},
      {TextOf(GetEnvVariablesResponse{GetEnvVariablesResponse::Success{EnvVariables{{{65, 61, 49}}}}}),
       "GetEnvVariablesResponse { result: Some(Success(EnvVariables { variables: [[65, 61, 49]] })) }"},
      {TextOf(GetProcessArgumentsResponse{GetProcessArgumentsResponse::Arguments{ProcessArguments{{"ls", "-l"}}}}),
       "GetProcessArgumentsResponse { result: Some(Arguments(ProcessArguments { arguments: [\"ls\", \"-l\"] })) }"},
      {TextOf(start),
       "StartProcessRequest { argv: [\"sh\", \"-c\"], env: {\"A\": \"1\"}, working_directory: Some(Path { path: \"/\" }), "
       "pty_or_stderr_redirection: Some(Pty(Pty { columns: 80, rows: 24, echo: true })) }"},
      {TextOf(directory),
       "FileInfo { r#type: Directory, symlink_path: None, size: 4096, last_modified_time: None, last_access_time: None, "
       "creation_time: None, case_sensitivity: None, permissions: None, file_identity: None }"},
      {TextOf(odd),
       "FileInfo { r#type: 9, symlink_path: None, size: 4096, last_modified_time: None, last_access_time: None, "
       "creation_time: None, case_sensitivity: Some(Sensitive), "
       "permissions: Some(PermissionsPosix(PosixPermissions { uid: 0, gid: 0, mask: 493 })), file_identity: None }"},
      {TextOf(ClientRequest{ClientRequest::Stop{}}), "ClientRequest { msg: Some(Stop(())) }"},
      {TextOf(ConnectionEstablishmentResult{ConnectionEstablishmentResult::NoAvailableDescriptors{}}),
       "ConnectionEstablishmentResult { conn_result: Some(NoAvailableDescriptors(())) }"},
      {TextOf(RemoteAddress{"h", 1, 1, 5}), "RemoteAddress { host: \"h\", port: 1, ip_protocol: PreferV6, timeout_ms: 5 }"},
      {TextOf(RemoteAddress{"", 0, 7, 0}), "RemoteAddress { host: \"\", port: 0, ip_protocol: 7, timeout_ms: 0 }"},
      {TextOf(localhost), "ResolvedAddress { port: 80, ip: Some(V4(V4Address { address: 2130706433 })) }"},
      {TextOf(ErrnoMessage{2, "x", -1}), "ErrnoMessage { errno: 2, message: \"x\", kind: -1 }"},
      {TextOf(ErrnoMessage{2, "x", 3}), "ErrnoMessage { errno: 2, message: \"x\", kind: FsErrorNotDirectory }"},
      {TextOf(ListenOnUnixSocketIn{ListenOnUnixSocketIn::Heartbeat{}}),
       "ListenOnUnixSocketIn { msg: Some(Heartbeat(Nothing)) }"},
      {TextOf(MktempFilePath{"/tmp", "a", "b"}), "MktempFilePath { directory: \"/tmp\", prefix: \"a\", suffix: \"b\" }"},
      {TextOf(FileStoreInfo{1000, 10}), "FileStoreInfo { total_space: 1000, available_space: 10 }"},
      {TextOf(SameFileResponse{SameFileResponse::AreSame{false}}), "SameFileResponse { result: Some(AreSame(false)) }"},
      {TextOf(AcknowledgeStreamResponse{3, {}}),
       "AcknowledgeStreamResponse { client_stream_acknowledged_up_to: 3, s2c_total_messages: None }"},
      {TextOf(Nothing{}), "Nothing"},
      {TextOf(Empty{}), "()"},
      {TextOf(OmbrixOpenedFileId{7}), "OmbrixOpenedFileId(7)"},
      {TextOf(Path{"q\"\\\n\t\r\x01\x7f\xc3\xa9"}), "Path { path: \"q\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\xc3\xa9\" }"},
      // NUL and the C1 controls escape too, and so do the no-break space, zero-width and format
      // characters, combining marks, the line separator and unassigned code points; printable
      // characters above U+007F stand as they are.
      {TextOf(Path{std::string("\0\xc2\x85\xc2\x9f\xc2\xa0", 7)}), "Path { path: \"\\0\\u{85}\\u{9f}\\u{a0}\" }"},
      {TextOf(Path{"a\u200bb\u0301c\u2028d\ufeffe\u3000f\u0378"}),
       "Path { path: \"a\\u{200b}b\\u{301}c\\u{2028}d\\u{feff}e\\u{3000}f\\u{378}\" }"},
      {TextOf(Path{"\u00e9\u4e2d\U0001f600'"}), "Path { path: \"\u00e9\u4e2d\U0001f600'\" }"},
      {OneofText(ClientRequest{}.msg), "None"},
      {OneofText(ClientRequest{ClientRequest::DataChunk{{1}}}.msg), "Some(DataChunk([1]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ProtocolTextTest, MultiLineFormIndentsEveryLevel) {
  EXPECT_EQ(TextOf(Pid{4711}, TextStyle::kMultiLine), "Pid {\n    pid: 4711,\n}");
  EXPECT_EQ(TextOf(Nothing{}, TextStyle::kMultiLine), "Nothing");
  EXPECT_EQ(TextOf(OmbrixOpenedFileId{7}, TextStyle::kMultiLine), "OmbrixOpenedFileId(\n    7,\n)");
  EXPECT_EQ(TextOf(MessageFromProcess{MessageFromProcess::StartSuccess{Pid{4711}}}, TextStyle::kMultiLine),
            "MessageFromProcess {\n"
            "    message: Some(\n"
            "        StartSuccess(\n"
            "            Pid {\n"
            "                pid: 4711,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
  EXPECT_EQ(TextOf(EnvVariables{{{1}, {}}}, TextStyle::kMultiLine),
            "EnvVariables {\n"
            "    variables: [\n"
            "        [\n"
            "            1,\n"
            "        ],\n"
            "        [],\n"
            "    ],\n"
            "}");
  StartProcessRequest start;
  start.env["K"] = "V";
  EXPECT_EQ(TextOf(start, TextStyle::kMultiLine),
            "StartProcessRequest {\n"
            "    argv: [],\n"
            "    env: {\n"
            "        \"K\": \"V\",\n"
            "    },\n"
            "    working_directory: None,\n"
            "    pty_or_stderr_redirection: None,\n"
            "}");
}

TEST(ProtocolTextTest, AttributesUpdateOfAChangeAttributesRequest) {
  ChangeAttributesRequest request;
  request.path = Path{"/f"};
  request.modification_time = TimeFromEpoch{10, 5};
  request.posix_permissions = PosixPermissions{1000, 100, 420};
  request.windows_permissions = WindowsPermissions{1, 2};
  EXPECT_EQ(TextOf(AttributesUpdateOf(request)),
            "AttributesUpdate { new_modification_time: Some(DurationSince19700101 { seconds: 10, nanos: 5 }), "
            "new_access_time: None, new_permissions: Some(FilePermissions { uid: 1000, gid: 100, mask: 420 }) }");
  EXPECT_EQ(TextOf(AttributesUpdateOf(ChangeAttributesRequest{})),
            "AttributesUpdate { new_modification_time: None, new_access_time: None, new_permissions: None }");
}

}  // namespace
}  // namespace ombrix::protocol
