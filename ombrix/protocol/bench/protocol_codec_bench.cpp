// Encode and decode throughput of our generated codecs against libprotobuf's for the same messages:
// a directory listing of 10,000 FileInfo entries and a 1 MiB inline data chunk.

#include <benchmark/benchmark.h>

#include <string>

#include "ombrix.pb.h"
#include "ombrix/protocol/ombrix_messages.h"

namespace {

using namespace ombrix::protocol;

DirectoryListing MakeListing() {
  DirectoryListing listing;
  for (int i = 0; i < 10000; ++i) {
    DirectoryListingEntry entry;
    entry.name = "file-" + std::to_string(i) + ".txt";
    FileInfo info;
    info.type = static_cast<std::int32_t>(i % 10 == 0 ? FileType::Directory : FileType::Regular);
    info.size = 1000u + static_cast<std::uint64_t>(i) * 37u;
    info.last_modified_time = TimeFromEpoch{1766100000u + static_cast<std::uint64_t>(i), 123456789u};
    info.last_access_time = TimeFromEpoch{1766100500u + static_cast<std::uint64_t>(i), 5u};
    info.permissions = FileInfo::PermissionsPosix{PosixPermissions{1000, 1000, 0644}};
    info.file_identity = FileInfo::PosixIdentity{PosixFileIdentity{2049, 1000000u + static_cast<std::uint64_t>(i)}};
    entry.info = info;
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

StreamingReadResponse MakeChunk() {
  StreamingReadResponse chunk;
  Bytes data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  chunk.chunk_length = data.size();
  chunk.result = StreamingReadResponse::Data{std::move(data)};
  return chunk;
}

template <class M>
void OursEncode(benchmark::State& state, const M& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Encode(message);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class M>
void OursDecode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto decoded = Decode<M>(body);
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

template <class P>
void TheirsEncode(benchmark::State& state, const std::string& body) {
  P message;
  message.ParseFromString(body);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    message.SerializeToString(&out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class P>
void TheirsDecode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    P message;
    if (!message.ParseFromString(body)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const DirectoryListing& Listing() {
  static const DirectoryListing listing = MakeListing();
  return listing;
}
const std::string& ListingBytes() {
  static const std::string bytes = Encode(Listing());
  return bytes;
}
const StreamingReadResponse& Chunk() {
  static const StreamingReadResponse chunk = MakeChunk();
  return chunk;
}
const std::string& ChunkBytes() {
  static const std::string bytes = Encode(Chunk());
  return bytes;
}

void BM_FileInfoList_Encode_Ours(benchmark::State& s) { OursEncode(s, Listing()); }
void BM_FileInfoList_Encode_Libprotobuf(benchmark::State& s) { TheirsEncode<ombrix_grpc::DirectoryListing>(s, ListingBytes()); }
void BM_FileInfoList_Decode_Ours(benchmark::State& s) { OursDecode<DirectoryListing>(s, ListingBytes()); }
void BM_FileInfoList_Decode_Libprotobuf(benchmark::State& s) { TheirsDecode<ombrix_grpc::DirectoryListing>(s, ListingBytes()); }
void BM_DataChunk1MiB_Encode_Ours(benchmark::State& s) { OursEncode(s, Chunk()); }
void BM_DataChunk1MiB_Encode_Libprotobuf(benchmark::State& s) { TheirsEncode<ombrix_grpc::StreamingReadResponse>(s, ChunkBytes()); }
void BM_DataChunk1MiB_Decode_Ours(benchmark::State& s) { OursDecode<StreamingReadResponse>(s, ChunkBytes()); }
void BM_DataChunk1MiB_Decode_Libprotobuf(benchmark::State& s) { TheirsDecode<ombrix_grpc::StreamingReadResponse>(s, ChunkBytes()); }

BENCHMARK(BM_FileInfoList_Encode_Ours);
BENCHMARK(BM_FileInfoList_Encode_Libprotobuf);
BENCHMARK(BM_FileInfoList_Decode_Ours);
BENCHMARK(BM_FileInfoList_Decode_Libprotobuf);
BENCHMARK(BM_DataChunk1MiB_Encode_Ours);
BENCHMARK(BM_DataChunk1MiB_Encode_Libprotobuf);
BENCHMARK(BM_DataChunk1MiB_Decode_Ours);
BENCHMARK(BM_DataChunk1MiB_Decode_Libprotobuf);

}  // namespace

BENCHMARK_MAIN();
