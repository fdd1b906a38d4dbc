// Our codecs against libprotobuf's for the same schema: random messages of every type are encoded by
// libprotobuf, decoded and encoded again by ours, and parsed back by libprotobuf, which must find the
// same message with no field it does not know.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <random>
#include <set>
#include <string>

#include "ombrix.pb.h"
#include "ombrix/protocol/registry.h"

namespace ombrix::protocol {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  void Fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      int pick = Uniform(0, o->field_count());  // field_count: no case
      if (pick < o->field_count()) SetSingle(m, o->field(pick), depth, /*always=*/true);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->real_containing_oneof() != nullptr) continue;
      if (f->is_map()) {
        std::set<std::string> keys;
        for (int n = Uniform(0, 3); n > 0; --n) {
          std::string key = Text();
          if (!keys.insert(key).second) continue;  // the reflection view would keep both
          pb::Message* entry = r->AddMessage(&m, f);
          const pb::Reflection* er = entry->GetReflection();
          er->SetString(entry, entry->GetDescriptor()->field(0), key);
          er->SetString(entry, entry->GetDescriptor()->field(1), Text());
        }
      } else if (f->is_repeated()) {
        int count = depth > 4 ? 0 : Uniform(0, 3);
        for (int n = 0; n < count; ++n) {
          if (f->type() == FD::TYPE_MESSAGE) {
            Fill(*r->AddMessage(&m, f), depth + 1);
          } else if (f->type() == FD::TYPE_STRING) {
            r->AddString(&m, f, Text());
          } else {
            r->AddString(&m, f, RawBytes());
          }
        }
      } else {
        SetSingle(m, f, depth, /*always=*/false);
      }
    }
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::uint64_t Number() {
    static const std::uint64_t edges[] = {0, 1, 127, 128, 300, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000ull, ~0ull};
    if (Uniform(0, 1) == 0) return edges[Uniform(0, 8)];
    return rng_() >> Uniform(0, 63);
  }

  std::string Text() {
    static const char* samples[] = {"", "a", "/tmp/x", "h\xc3\xa9llo", "\xe6\x97\xa5\xe6\x9c\xac",
                                    "\xf0\x9f\x98\x80", "q\"\\\n\t\x01", "some longer text with blanks"};
    return samples[Uniform(0, 7)];
  }

  std::string RawBytes() {
    std::string out(static_cast<std::size_t>(Uniform(0, 20)), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  // A plain field is often left at its default so that omission is exercised; a oneof case or an
  // explicitly present field is set with whatever value, zero included.
  void SetSingle(pb::Message& m, const FD* f, int depth, bool always) {
    const pb::Reflection* r = m.GetReflection();
    bool present = always || f->has_presence();
    if (!always && Uniform(0, 3) == 0) return;
    std::uint64_t v = Number();
    switch (f->type()) {
      case FD::TYPE_UINT64: r->SetUInt64(&m, f, v); break;
      case FD::TYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(v)); break;
      case FD::TYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(v)); break;
      case FD::TYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(v)); break;
      case FD::TYPE_BOOL: r->SetBool(&m, f, (v & 1) != 0); break;
      case FD::TYPE_ENUM: {
        static const int values[] = {0, 1, 2, 3, 7, 42, 99, -1, -100000};
        r->SetEnumValue(&m, f, values[Uniform(0, 8)]);
        break;
      }
      case FD::TYPE_STRING: r->SetString(&m, f, Text()); break;
      case FD::TYPE_BYTES: r->SetString(&m, f, RawBytes()); break;
      case FD::TYPE_MESSAGE:
        if (depth > 5 && !always) return;
        Fill(*r->MutableMessage(&m, f), depth + 1);
        break;
      default: FAIL() << "field type not in the catalogue: " << f->full_name();
    }
    (void)present;
  }

  std::mt19937_64 rng_;
};

bool HasUnknownFields(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return true;
  std::vector<const FD*> fields;
  r->ListFields(m, &fields);
  for (const FD* f : fields) {
    if (f->type() != FD::TYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (HasUnknownFields(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (HasUnknownFields(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// Maps have no order, and libprotobuf writes empty keys and values where we leave them out: there
// only the parsed messages can be compared.
bool SameBytesExpected(const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen) {
  if (!seen.insert(d).second) return true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) return false;
    if (f->type() == FD::TYPE_MESSAGE && !SameBytesExpected(f->message_type(), seen)) return false;
  }
  return true;
}

std::vector<const pb::Descriptor*> CatalogueMessages() {
  const pb::FileDescriptor* file = ombrix_grpc::Pid::descriptor()->file();
  std::vector<const pb::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  all.push_back(pb::DescriptorPool::generated_pool()->FindMessageTypeByName("google.protobuf.Empty"));
  return all;
}

std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ProtocolReferenceTest, EveryMessageRoundTripsThroughLibprotobuf) {
  pb::DynamicMessageFactory factory;
  RandomFiller filler(20261219);
  auto messages = CatalogueMessages();
  ASSERT_EQ(messages.size(), AllMessageCodecs().size());
  for (const pb::Descriptor* d : messages) {
    ASSERT_NE(d, nullptr);
    const MessageCodec* codec = FindMessageCodec(d->full_name());
    ASSERT_NE(codec, nullptr) << d->full_name();
    std::set<const pb::Descriptor*> seen;
    bool same_bytes = SameBytesExpected(d, seen);
    for (int round = 0; round < 200; ++round) {
      std::unique_ptr<pb::Message> original(factory.GetPrototype(d)->New());
      filler.Fill(*original, 0);
      std::string theirs = original->SerializeAsString();

      std::string ours;
      std::string text;
      auto error = codec->reencode(AsBytes(theirs), ours, &text);
      ASSERT_FALSE(error.has_value()) << d->full_name() << ": " << error->DisplayText();
      if (same_bytes) {
        ASSERT_EQ(ours, theirs) << d->full_name() << " " << original->ShortDebugString();
      }
      ASSERT_FALSE(text.empty());

      std::unique_ptr<pb::Message> parsed(factory.GetPrototype(d)->New());
      ASSERT_TRUE(parsed->ParseFromString(ours)) << d->full_name();
      ASSERT_FALSE(HasUnknownFields(*parsed)) << d->full_name() << " " << parsed->ShortDebugString();
      ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*original, *parsed))
          << d->full_name() << "\n  sent: " << original->ShortDebugString()
          << "\n  back: " << parsed->ShortDebugString();

      std::string again;
      ASSERT_FALSE(codec->reencode(AsBytes(ours), again, nullptr).has_value());
      if (same_bytes) {
        ASSERT_EQ(again, ours) << d->full_name();
      } else {
        std::unique_ptr<pb::Message> reparsed(factory.GetPrototype(d)->New());
        ASSERT_TRUE(reparsed->ParseFromString(again));
        ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*original, *reparsed)) << d->full_name();
      }
    }
  }
}

// What libprotobuf leaves out of its own input (unknown fields, groups) our decoders skip too.
TEST(ProtocolReferenceTest, FieldsUnknownToTheSchemaAreSkippedLikeLibprotobufDoes) {
  ombrix_grpc::FileInfo info;
  info.set_size(4096);
  info.mutable_permissionsposix()->set_mask(0755);
  pb::UnknownFieldSet* unknown = info.GetReflection()->MutableUnknownFields(&info);
  unknown->AddVarint(1, 5);
  unknown->AddFixed64(11, 6);
  unknown->AddLengthDelimited(12, "abc");
  unknown->AddFixed32(20, 7);
  unknown->AddGroup(21)->AddVarint(1, 8);
  std::string bytes = info.SerializeAsString();

  std::string ours;
  ASSERT_FALSE(FindMessageCodec("ombrix_grpc.FileInfo")->reencode(AsBytes(bytes), ours, nullptr).has_value());
  info.GetReflection()->MutableUnknownFields(&info)->Clear();
  EXPECT_EQ(ours, info.SerializeAsString());
}

}  // namespace
}  // namespace ombrix::protocol
