// The foreign interface as the IDE sees it: raw entry points, byte forms, statuses and handles.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>
#include <limits>

#include "support.hpp"

// An allocation that cannot be served must come back as a failed call, not end the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

// The allocations of this thread fail from the given count on: 0 fails the next one, -1 none.
thread_local long allocations_until_failure = -1;

void* operator new(size_t size) {
  if (allocations_until_failure == 0) {
    allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_until_failure > 0) --allocations_until_failure;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pictor_test {
namespace {

constexpr const char* kDocument =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><rect id="r" x="10" y="5" width="20" height="10"/></svg>)";

const std::string kOutOfMemory = "the call needs more memory than is available";

uint64_t raw_engine() {
  CallStatus s{};
  uint64_t h = pictor_native_svgengine_new(buffer_of(lower_value(default_options())), &s);
  EXPECT_EQ(s.code, 0);
  return h;
}

// Parses through a clone, so the caller keeps its engine reference.
uint64_t raw_document(uint64_t engine) {
  CallStatus s{};
  uint64_t clone = pictor_native_svgengine_clone(engine, &s);
  uint64_t doc = pictor_native_svgengine_parse_string(clone, buffer_of(std::string(kDocument)), &s);
  EXPECT_EQ(s.code, 0);
  return doc;
}

uint64_t clone_document(uint64_t doc) {
  CallStatus s{};
  uint64_t h = pictor_native_svgdocument_clone(doc, &s);
  EXPECT_EQ(s.code, 0);
  return h;
}

void free_document(uint64_t doc) {
  CallStatus s{};
  pictor_native_svgdocument_free(doc, &s);
  EXPECT_EQ(s.code, 0);
}

void free_engine(uint64_t engine) {
  CallStatus s{};
  pictor_native_svgengine_free(engine, &s);
  EXPECT_EQ(s.code, 0);
}

std::vector<uint8_t> be32(int32_t v) {
  WireWriter w;
  w.i32(v);
  return w.data();
}

TEST(Contract, LibraryMatchesTheBindings) {
  EXPECT_EQ(pictor_native_contract_version(), 30u);
  EXPECT_NO_THROW(client::verify_library());
  std::vector<uint16_t> sums = {pictor_native_checksum_svgengine_new(),       pictor_native_checksum_native_info(),
                                pictor_native_checksum_svgdocument_bounds(),  pictor_native_checksum_svgdocument_has_text(),
                                pictor_native_checksum_svgdocument_size(),    pictor_native_checksum_svgdocument_to_svg(),
                                pictor_native_checksum_svgengine_parse_data(), pictor_native_checksum_svgengine_parse_string()};
  std::sort(sums.begin(), sums.end());
  EXPECT_EQ(std::unique(sums.begin(), sums.end()), sums.end()) << "two operations share a checksum";
}

TEST(Contract, NativeInfoIsFourteenBytes) {
  CallStatus s{};
  Taken info(pictor_native_native_info(&s));
  ASSERT_EQ(s.code, 0);
  std::vector<uint8_t> expected = {0, 0, 0, 3, 0, 0, 0, 6, '0', '.', '4', '7', '.', '0'};
  EXPECT_EQ(info.bytes, expected);
  EXPECT_EQ(client::native_info(), (SvgNativeInfo{3, "0.47.0"}));
}

TEST(Contract, StructuresHaveTheirCLayout) {
  EXPECT_EQ(sizeof(ByteBuffer), 24u);
  EXPECT_EQ(offsetof(ByteBuffer, length), 8u);
  EXPECT_EQ(offsetof(ByteBuffer, data), 16u);
  EXPECT_EQ(sizeof(ByteView), 16u);
  EXPECT_EQ(offsetof(ByteView, data), 8u);
  EXPECT_EQ(sizeof(CallStatus), 32u);
  EXPECT_EQ(offsetof(CallStatus, error_buf), 8u);
}

TEST(Contract, ExportsTheAsynchronousEntriesAndDescriptions) {
  void* self = dlopen("libpictor_native.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  int found = 0;
  for (const char* kind : {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"})
    for (const char* entry : {"poll", "cancel", "complete", "free"})
      found += dlsym(self, (std::string("pictor_native_async_") + entry + "_" + kind).c_str()) != nullptr;
  EXPECT_EQ(found, 48);
  EXPECT_NE(dlsym(self, "pictor_native_description_svgdocument_bounds"), nullptr);
  EXPECT_NE(dlsym(self, "pictor_native_description_error_svgnativeerror"), nullptr);
  dlclose(self);
  CallStatus s{};
  EXPECT_EQ(pictor_native_async_complete_u32(1, &s), 0u);
  EXPECT_EQ(s.code, 2);
  Taken message(s.error_buf);
}

TEST(ByteForms, AbsentAndPresentRect) {
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  CallStatus s{};
  Taken absent(pictor_native_svgdocument_bounds(clone_document(doc), buffer_of(std::string("nope")),
                                                buffer_of(lower_value(SvgBoundsKind::Geometry)), &s));
  ASSERT_EQ(s.code, 0);
  EXPECT_EQ(absent.bytes, std::vector<uint8_t>{0});
  Taken present(pictor_native_svgdocument_bounds(clone_document(doc), buffer_of(std::string("r")),
                                                 buffer_of(lower_value(SvgBoundsKind::Geometry)), &s));
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(present.bytes.size(), 33u);
  EXPECT_EQ(present.bytes[0], 1);
  EXPECT_EQ(lift_value<std::optional<SvgRect>>(present.bytes.data(), present.bytes.size()), (SvgRect{10, 5, 20, 10}));
  Taken size(pictor_native_svgdocument_size(clone_document(doc), &s));
  EXPECT_EQ(size.bytes.size(), 16u);
  // An empty buffer is the empty id.
  Taken empty_id(pictor_native_svgdocument_bounds(clone_document(doc), ByteBuffer{0, 0, nullptr},
                                                  buffer_of(lower_value(SvgBoundsKind::Layer)), &s));
  EXPECT_EQ(empty_id.bytes, std::vector<uint8_t>{0});
  EXPECT_EQ(pictor_native_svgdocument_has_text(clone_document(doc), &s), 0);
  free_document(doc);
  free_engine(engine);
}

TEST(ByteForms, BoundsKindOutOfRange) {
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  for (int32_t kind : {0, 4}) {
    CallStatus s{};
    ByteBuffer result = pictor_native_svgdocument_bounds(clone_document(doc), buffer_of(std::string("r")), buffer_of(be32(kind)), &s);
    EXPECT_EQ(result.data, nullptr);
    EXPECT_EQ(result.length, 0u);
    ASSERT_EQ(s.code, 2);
    EXPECT_EQ(Taken(s.error_buf).text(),
              "Failed to convert arg 'kind':\nInvalid SvgBoundsKind enum value: " + std::to_string(kind));
  }
  free_document(doc);
  free_engine(engine);
}

TEST(ByteForms, InvalidFontIndexTwo) {
  auto options = default_options();
  auto font = read_file(kDejaVuSans);
  options.fonts = {font, font, {1, 2, 3}};
  CallStatus s{};
  uint64_t h = pictor_native_svgengine_new(buffer_of(lower_value(options)), &s);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(s.code, 1);
  EXPECT_EQ(Taken(s.error_buf).bytes, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 2}));
}

TEST(ByteForms, WriteOptionsWithOneExtraByte) {
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  auto bytes = lower_value(default_write_options());
  bytes.push_back(0);
  CallStatus s{};
  Taken result(pictor_native_svgdocument_to_svg(clone_document(doc), buffer_of(bytes), &s));
  ASSERT_EQ(s.code, 2);
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_EQ(Taken(s.error_buf).text(), "Failed to convert arg 'options':\njunk data left in buffer after lifting (count: 1)");
  free_document(doc);
  free_engine(engine);
}

// A malformed options record, made by changing bytes of a valid one.
struct BadOptions {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> spoil;
  std::string message;
};

TEST(ByteForms, MalformedOptionsAreCallFaults) {
  auto valid = lower_value(default_options());
  // Offsets in the default record: dpi 0..7, then the default family's count at 8.
  size_t family_text = 8 + 4;
  size_t tail = valid.size();  // fonts count is the last four bytes
  size_t image_rendering = tail - 8, style_sheet_tag = tail - 4 * 3 - 4 - 1;
  std::vector<BadOptions> cases = {
      {"truncated", [](auto& b) { b.resize(5); }, "not enough bytes remaining in buffer (5 < 8)"},
      {"negative count", [](auto& b) { b[8] = 0xFF; }, "negative length or count: -16777205"},
      {"invalid UTF-8", [&](auto& b) { b[family_text] = 0xFF; }, "invalid UTF-8 in string"},
      {"option tag", [&](auto& b) { b[style_sheet_tag] = 2; }, "unexpected tag byte for Option"},
      {"enum number", [&](auto& b) { b[image_rendering + 3] = 7; }, "Invalid SvgImageRendering enum value: 7"},
      {"extra byte", [](auto& b) { b.push_back(9); }, "junk data left in buffer after lifting (count: 1)"},
  };
  for (auto& c : cases) {
    auto bytes = valid;
    c.spoil(bytes);
    CallStatus s{};
    EXPECT_EQ(pictor_native_svgengine_new(buffer_of(bytes), &s), 0u) << c.what;
    ASSERT_EQ(s.code, 2) << c.what;
    EXPECT_EQ(Taken(s.error_buf).text(), "Failed to convert arg 'options':\n" + c.message) << c.what;
  }
}

TEST(ByteForms, BooleanByteOtherThanZeroOrOne) {
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  auto bytes = lower_value(default_write_options());
  // text_mode (4), id_prefix tag (1), two precisions (8): then use_single_quote.
  bytes[4 + 1 + 8] = 2;
  CallStatus s{};
  Taken result(pictor_native_svgdocument_to_svg(clone_document(doc), buffer_of(bytes), &s));
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text(), "Failed to convert arg 'options':\nunexpected byte for Boolean");
  free_document(doc);
  free_engine(engine);
}

TEST(ByteForms, ParseDataTakesASerializedByteSequence) {
  uint64_t engine = raw_engine();
  std::string svg = kDocument;
  CallStatus s{};
  // The raw text without its count prefix is not a bytes value.
  EXPECT_EQ(pictor_native_svgengine_parse_data(engine, buffer_of(svg), &s), 0u);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text().rfind("Failed to convert arg 'data':\n", 0), 0u);
  // The receiver's reference went with the failed call.
  engine = raw_engine();
  s = CallStatus{};
  uint64_t doc = pictor_native_svgengine_parse_data(engine, buffer_of(lower_value(std::vector<uint8_t>(svg.begin(), svg.end()))), &s);
  ASSERT_EQ(s.code, 0);  // this call took the second engine's only reference
  free_document(doc);
}

TEST(ByteForms, AMalformedBytesArgumentIsRefusedBeforeTheParse) {
  std::string svg = kDocument;
  auto serialized = lower_value(std::vector<uint8_t>(svg.begin(), svg.end()));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* failure;
  } cases[] = {
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, "negative length or count: -1"},
      {"count past the end", {0, 0, 0, 5, 'a', 'b', 'c'}, "not enough bytes remaining in buffer (3 < 5)"},
      {"a byte left over", [&] { auto b = serialized; b.push_back('x'); return b; }(), "junk data left in buffer after lifting (count: 1)"},
  };
  for (auto& c : cases) {
    uint64_t engine = raw_engine();
    CallStatus s{};
    EXPECT_EQ(pictor_native_svgengine_parse_data(engine, buffer_of(c.bytes), &s), 0u) << c.name;
    ASSERT_EQ(s.code, 2) << c.name;
    EXPECT_EQ(Taken(s.error_buf).text(), std::string("Failed to convert arg 'data':\n") + c.failure) << c.name;
  }
}

TEST(Buffers, MalformedBuffersAreRejected) {
  CallStatus s{};
  ByteBuffer b = pictor_native_buffer_allocate(4, &s);
  ASSERT_EQ(s.code, 0);
  ByteBuffer too_long = b;
  too_long.length = 5;
  pictor_native_buffer_free(too_long, &s);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text().rfind("buffer length negative or overflowed", 0), 0u);
  s = CallStatus{};
  ByteBuffer huge = b;
  huge.capacity = uint64_t(1) << 63;
  pictor_native_buffer_free(huge, &s);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text().rfind("buffer capacity negative or overflowed", 0), 0u);
  s = CallStatus{};
  pictor_native_buffer_free(ByteBuffer{1, 0, nullptr}, &s);
  EXPECT_EQ(s.code, 2);
  Taken(s.error_buf);
  s = CallStatus{};
  pictor_native_buffer_free(b, &s);
  EXPECT_EQ(s.code, 0);
}

TEST(Buffers, AllocateFromBytesAndReserve) {
  CallStatus s{};
  ByteBuffer zero = pictor_native_buffer_allocate(0, &s);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(zero.length, 0u);
  pictor_native_buffer_free(zero, &s);
  EXPECT_EQ(s.code, 0);

  pictor_native_buffer_allocate(uint64_t(1) << 63, &s);
  EXPECT_EQ(s.code, 2);
  Taken(s.error_buf);

  s = CallStatus{};
  pictor_native_buffer_from_bytes(ByteView{-1, reinterpret_cast<const uint8_t*>("x")}, &s);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text().rfind("bytes length negative or overflowed", 0), 0u);
  s = CallStatus{};
  pictor_native_buffer_from_bytes(ByteView{3, nullptr}, &s);
  EXPECT_EQ(s.code, 2);
  Taken(s.error_buf);
  s = CallStatus{};
  ByteBuffer empty = pictor_native_buffer_from_bytes(ByteView{0, nullptr}, &s);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(empty.data, nullptr);

  const uint8_t abc[] = {'a', 'b', 'c'};
  ByteBuffer copy = pictor_native_buffer_from_bytes(ByteView{3, abc}, &s);
  ASSERT_EQ(s.code, 0);
  ByteBuffer grown = pictor_native_buffer_reserve(copy, 100, &s);
  ASSERT_EQ(s.code, 0);
  EXPECT_EQ(grown.length, 3u);
  EXPECT_GE(grown.capacity, 103u);
  EXPECT_EQ(std::memcmp(grown.data, abc, 3), 0);
  ByteBuffer refused = pictor_native_buffer_reserve(grown, uint64_t(1) << 63, &s);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(refused.data, nullptr);
  EXPECT_EQ(Taken(s.error_buf).text().rfind("additional buffer length negative or overflowed", 0), 0u);
}

TEST(Buffers, AnAllocationFailureSaysSo) {
  CallStatus s{};
  ByteBuffer b = pictor_native_buffer_allocate(uint64_t(1) << 62, &s);
  EXPECT_EQ(b.data, nullptr);
  ASSERT_EQ(s.code, 2);
  EXPECT_EQ(Taken(s.error_buf).text(), kOutOfMemory);
}

TEST(Handles, CloneAndFreeCountReferences) {
  uint64_t engine = raw_engine();
  CallStatus s{};
  EXPECT_EQ(pictor_native_svgengine_clone(engine, &s), engine);
  free_engine(engine);
  free_engine(engine);  // the second free releases the engine; the leak checker sees the rest
}

TEST(Handles, FailedCallsReleaseTheReceiverOnly) {
  uint64_t engine = raw_engine();
  CallStatus s{};
  uint64_t clone = pictor_native_svgengine_clone(engine, &s);
  EXPECT_EQ(pictor_native_svgengine_parse_string(clone, buffer_of(std::string("<svg")), &s), 0u);
  ASSERT_EQ(s.code, 1);
  Taken(s.error_buf);
  s = CallStatus{};
  uint64_t doc = raw_document(engine);  // still alive
  free_engine(engine);
  // The document outlives its engine.
  EXPECT_EQ(pictor_native_svgdocument_has_text(clone_document(doc), &s), 0);
  Taken rect(pictor_native_svgdocument_bounds(clone_document(doc), buffer_of(std::string("r")),
                                              buffer_of(lower_value(SvgBoundsKind::Stroke)), &s));
  EXPECT_EQ(rect.bytes.size(), 33u);
  free_document(doc);
}

TEST(Handles, ThroughTheCallerBinding) {
  std::optional<client::SvgDocument> doc;
  {
    auto e = engine();
    doc = e.parse_string(kDocument);
    client::SvgEngine copy = e;
    EXPECT_EQ(copy.handle(), e.handle());
  }
  EXPECT_EQ(doc->size(), (SvgSize{100, 50}));
  EXPECT_EQ(doc->bounds("r", SvgBoundsKind::Geometry), (SvgRect{10, 5, 20, 10}));
  EXPECT_EQ(doc->bounds("", SvgBoundsKind::Geometry), std::nullopt);
  // The document writes itself after its engine has gone.
  EXPECT_EQ(doc->to_svg(default_write_options()).rfind(R"(<svg width="100" height="50" xmlns=)", 0), 0u);
}

// Each allocation of a failing call fails in turn, including those that serialize its error: every
// one comes back as a failed call, none ends the process.
TEST(CallStatus, AllocationFailuresWhileReportingAnErrorFailTheCall) {
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  auto options = default_write_options();
  options.coordinates_precision = 256;
  auto bytes = lower_value(options);
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "the call never got through without an injected failure";
    CallStatus s{};
    uint64_t clone = clone_document(doc);
    ByteBuffer argument = buffer_of(bytes);
    allocations_until_failure = n;
    ByteBuffer result = pictor_native_svgdocument_to_svg(clone, argument, &s);
    bool injected = allocations_until_failure == -1;
    allocations_until_failure = -1;
    Taken{result};
    Taken error(s.error_buf);
    if (!injected) {
      ASSERT_EQ(s.code, 1);
      EXPECT_EQ(error.bytes, lower_value(SvgNativeError(SvgNativeError::InvalidOptions{"coordinatesPrecision must be at most 255"})));
      break;
    }
    EXPECT_TRUE(s.code == 1 || s.code == 2) << n;
  }
  free_document(doc);
  free_engine(engine);
}

// Runs `work` on a thread whose stack is big enough that the library parses and writes on it: the
// failures injected on this thread then reach every allocation of the call.
void on_deep_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t(256) << 20);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Each allocation of a parse and of a write fails in turn: the call fails with the operation's own
// error that says the document is too large, or, where the failure hits the arguments or the error
// itself, with a fault that says memory ran out; never as an unexplained fault.
TEST(CallStatus, AllocationFailuresInsideAParseOrAWriteSayTheDocumentIsTooLarge) {
  const std::string document =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><style>rect{stroke:red}</style>)"
      R"(<linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient>)"
      R"~(<rect id="r" x="10" y="5" width="20" height="10" fill="url(#g)" stroke-dasharray="1 2"/><path d="M0 0 C1 2 3 4 5 6Z"/></svg>)~";
  const auto too_large_to_read = lower_value(SvgNativeError(SvgNativeError::InvalidSvg{
      "SVG data parsing failed cause the document is too large for the memory available"}));
  const auto too_large_to_write =
      lower_value(SvgNativeError(SvgNativeError::InvalidOptions{"the document is too large to write in the memory available"}));
  const auto write_options = lower_value(default_write_options());
  uint64_t engine = raw_engine();
  uint64_t doc = raw_document(engine);
  on_deep_stack([&] {
    // Each call's receiver and argument are made before failures are injected; the handle that a
    // parse returns travels in the result's capacity.
    struct Call {
      const char* name;
      std::function<uint64_t()> receiver;
      std::function<ByteBuffer()> argument;
      ByteBuffer (*call)(uint64_t, ByteBuffer, CallStatus*);
      const std::vector<uint8_t>& own_error;
    } calls[] = {
        {"parse", [&] { CallStatus s{}; return pictor_native_svgengine_clone(engine, &s); }, [&] { return buffer_of(document); },
         [](uint64_t receiver, ByteBuffer argument, CallStatus* s) {
           return ByteBuffer{pictor_native_svgengine_parse_string(receiver, argument, s), 0, nullptr};
         },
         too_large_to_read},
        {"write", [&] { return clone_document(doc); }, [&] { return buffer_of(write_options); },
         [](uint64_t receiver, ByteBuffer argument, CallStatus* s) { return pictor_native_svgdocument_to_svg(receiver, argument, s); },
         too_large_to_write},
    };
    for (auto& c : calls) {
      size_t own_errors = 0;
      for (long n = 0;; ++n) {
        ASSERT_LT(n, 100000) << c.name << ": the call never got through without an injected failure";
        CallStatus s{};
        uint64_t receiver = c.receiver();
        ByteBuffer argument = c.argument();
        allocations_until_failure = n;
        ByteBuffer result = c.call(receiver, argument, &s);
        bool injected = allocations_until_failure == -1;
        allocations_until_failure = -1;
        if (c.call == calls[0].call) {
          if (s.code == 0) free_document(result.capacity);
        } else {
          Taken{result};
        }
        Taken error(s.error_buf);
        if (!injected) {
          EXPECT_EQ(s.code, 0) << c.name;
          break;
        }
        if (s.code == 0) continue;  // the failure met an allocation that has a way around it (a sort's buffer)
        if (s.code == 1) {
          EXPECT_EQ(error.bytes, c.own_error) << c.name << " failing at allocation " << n;
          ++own_errors;
        } else {
          EXPECT_EQ(s.code, 2) << c.name << " failing at allocation " << n;
          EXPECT_EQ(error.text(), kOutOfMemory) << c.name << " failing at allocation " << n;
        }
      }
      EXPECT_GT(own_errors, 0u) << c.name;
    }
  });
  free_document(doc);
  free_engine(engine);
}

}  // namespace
}  // namespace pictor_test
