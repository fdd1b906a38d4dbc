#include "kernel/openmap/open_map.h"
#include "kernel/openmap/serialized_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::openmap {
namespace {

struct Scope {};
const Key<int, Scope> Count{"Count"};
const Key<std::string, Scope> Label{"Label"};
const Key<std::shared_ptr<int>, Scope> Shared{"Shared"};

TEST(OpenMapTest, SnapshotsDoNotSeeLaterChanges) {
  MutableBoundedOpenMapImpl<Scope> map;
  const auto before = map.persistent();
  EXPECT_TRUE(before == PersistentBoundedOpenMap<Scope>::empty());
  map.set(Count, 3);
  map.set(Label, std::string("x"));
  EXPECT_EQ(map.get(Count), 3);
  EXPECT_EQ(map.get(Label), "x");
  EXPECT_EQ(before.get(Count), std::nullopt);
  const auto after = map.persistent();
  map.remove(Count);
  EXPECT_EQ(map.get(Count), std::nullopt);
  EXPECT_EQ(after.get(Count), 3);
  EXPECT_THROW(map.set(Shared, std::shared_ptr<int>()), util::IllegalArgumentException);
  EXPECT_EQ(map.get(Shared), std::nullopt);
}

// Edits after a snapshot go to copies: a value replaced or removed stays in every snapshot that held it,
// and a snapshot is made once between two changes.
TEST(OpenMapTest, SnapshotsKeepReplacedValues) {
  MutableBoundedOpenMapImpl<Scope> map;
  map.set(Count, 1);
  map.set(Count, 2);
  const auto first = map.persistent();
  EXPECT_EQ(first.mapRef(), map.persistent().mapRef());
  map.set(Count, 3);
  map.set(Label, std::string("a"));
  const auto second = map.persistent();
  map.set(Count, 4);
  map.remove(Label);
  EXPECT_EQ(first.get(Count), 2);
  EXPECT_EQ(first.get(Label), std::nullopt);
  EXPECT_EQ(second.get(Count), 3);
  EXPECT_EQ(second.get(Label), "a");
  EXPECT_EQ(map.get(Count), 4);
  EXPECT_EQ(map.get(Label), std::nullopt);
  EXPECT_EQ(map.persistent().toString(), "PersistentOpenMap({Count=4})");
}

// A value let go of by a change is destroyed once the map is free again: its destructor may use the map.
TEST(OpenMapTest, ReleasedValuesMayUseTheMap) {
  struct Reader {
    MutableBoundedOpenMapImpl<Scope>* map = nullptr;
    int* seen = nullptr;
    ~Reader() {
      if (map != nullptr) *seen = map->get(Count).value_or(-1);
    }
  };
  const Key<std::shared_ptr<Reader>, Scope> Held{"Held"};
  MutableBoundedOpenMapImpl<Scope> map;
  int seen = 0;
  const auto reader = [&] {
    auto r = std::make_shared<Reader>();
    r->map = &map;
    r->seen = &seen;
    return r;
  };
  map.set(Count, 9);
  map.set(Held, reader());
  map.set(Held, std::make_shared<Reader>());
  EXPECT_EQ(seen, 9);
  map.set(Count, 5);
  map.set(Held, reader());
  const auto snapshot = map.persistent();  // holds the reader too
  map.remove(Held);
  EXPECT_EQ(seen, 9);
  EXPECT_TRUE(snapshot.get(Held).has_value());
}

TEST(OpenMapTest, MutableAndPersistentCompareByEntries) {
  MutableBoundedOpenMapImpl<Scope> a, b;
  a.set(Count, 1);
  a.set(Label, std::string("l"));
  b.set(Label, std::string("l"));
  b.set(Count, 1);
  const auto snapshot = b.persistent();
  EXPECT_TRUE(a == snapshot);
  EXPECT_TRUE(snapshot == a);
  EXPECT_EQ(a.hashCode(), snapshot.hashCode());
  b.set(Count, 2);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == snapshot);
  // Hash of the entries as a set: key hash ^ value hash, summed.
  MutableBoundedOpenMapImpl<Scope> one;
  one.set(Count, 7);
  EXPECT_EQ(one.hashCode(), Count.hashCode() ^ 7);
}

// Two keys of different value types that compare equal (a key type with its own equality): reading the
// value through the other key fails instead of reading it as the wrong type.
TEST(OpenMapTest, EqualKeysOfAnotherValueTypeGiveATypeError) {
  struct Named {};
  struct NameKey : Key<int, Named> {
    using Key::Key;
    bool equals(const KeyBase<Named>& other) const override { return toString() == other.toString(); }
    int32_t hashCode() const override { return 1; }
  };
  struct NameTextKey : Key<std::string, Named> {
    using Key::Key;
    bool equals(const KeyBase<Named>& other) const override { return toString() == other.toString(); }
    int32_t hashCode() const override { return 1; }
  };
  const NameKey asInt{"name"};
  const NameTextKey asText{"name"};
  MutableBoundedOpenMapImpl<Named> map;
  map.set(asInt, 4);
  EXPECT_EQ(map.get(asInt), 4);
  EXPECT_THROW(map.get(asText), util::TypeErrorException);
}

TEST(OpenMapTest, TextForms) {
  MutableBoundedOpenMapImpl<Scope> map;
  EXPECT_EQ(map.toString(), "MutableOpenMap({})");
  map.set(Count, 5);
  EXPECT_EQ(map.toString(), "MutableOpenMap({Count=5})");
  EXPECT_EQ(map.persistent().toString(), "PersistentOpenMap({Count=5})");
}

TEST(OpenMapTest, MergeLetsOtherWin) {
  MutableBoundedOpenMapImpl<Scope> left, right;
  left.set(Count, 1);
  left.set(Label, std::string("left"));
  right.set(Label, std::string("right"));
  const auto self = left.persistent();
  const auto merged = OpenMapFuncs::merge(self, right.persistent());
  EXPECT_EQ(merged.get(Count), 1);
  EXPECT_EQ(merged.get(Label), "right");
  EXPECT_EQ(self.get(Label), "left");

  const auto same = OpenMapFuncs::merge(self, PersistentBoundedOpenMap<Scope>::empty());
  EXPECT_EQ(same.mapRef(), self.mapRef());  // the very same map, unchanged
  const auto fromEmpty = OpenMapFuncs::merge(PersistentBoundedOpenMap<Scope>::empty(), self);
  EXPECT_TRUE(fromEmpty == self);
  EXPECT_NE(fromEmpty.mapRef(), self.mapRef());
}

TEST(OpenMapTest, ConcurrentSetsAreNeverLost) {
  struct Wide {};
  std::vector<std::unique_ptr<Key<int, Wide>>> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(std::make_unique<Key<int, Wide>>("k" + std::to_string(i)));
  MutableBoundedOpenMapImpl<Wide> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 400; i += 4) map.set(*keys[i], i);
      for (int i = t; i < 400; i += 8) map.remove(*keys[i]);
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 400; ++i) {
    const bool removed = (i % 4) == (i % 8);  // the removal step of the thread that set it
    EXPECT_EQ(map.get(*keys[i]).has_value(), !removed) << i;
  }
}

struct Point {
  int x;
};
nlohmann::json EncodePoint(const Point& p) { return {{"x", p.x}}; }

TEST(SerializedValueTest, StatesCompareByTheirJson) {
  const auto lazy = SerializedValue::fromDeserializedValue(Point{4}, EncodePoint);
  const auto tree = SerializedValue::fromSerializedValue(nlohmann::json{{"x", 4}});
  EXPECT_TRUE(std::holds_alternative<SerializedValue::Deserialized>(lazy.state()));
  EXPECT_TRUE(lazy == tree);
  EXPECT_TRUE(tree == lazy);
  EXPECT_EQ(lazy.hashCode(), tree.hashCode());
  EXPECT_FALSE(lazy == SerializedValue::fromSerializedValue(nlohmann::json{{"x", 5}}));
  EXPECT_EQ(tree.toString(), "SerializedValue({\"x\":4})");
  // In JSON the value is its tree, read back in the serialized form.
  const nlohmann::json written = lazy;
  EXPECT_EQ(written.dump(), "{\"x\":4}");
  const auto read = written.get<SerializedValue>();
  EXPECT_TRUE(std::holds_alternative<SerializedValue::Serialized>(read.state()));
  EXPECT_TRUE(read == lazy);
}

// The serializers of both sides: the value's own (here the string serializer) makes the lazy tree, and
// SerializedValue's serializer writes that tree itself and reads it back in the serialized form.
TEST(SerializedValueTest, SerializersWriteTheTreeItself) {
  const auto lazy = SerializedValue::fromDeserializedValue(std::string("text"), util::serialization::StringSerializer());
  EXPECT_EQ(lazy.json(), nlohmann::json("text"));
  const SerializedValue::Serializer serializer;
  EXPECT_EQ(serializer.GetDescriptor(), JsonTreeSerializer()->GetDescriptor());
  nlohmann::json written;
  serializer.Serialize(written, SerializedValue::fromSerializedValue(nlohmann::json{{"a", {1, 2}}}));
  EXPECT_EQ(written.dump(), "{\"a\":[1,2]}");
  const SerializedValue read = serializer.Deserialize(written);
  EXPECT_TRUE(std::holds_alternative<SerializedValue::Serialized>(read.state()));
  EXPECT_EQ(read.json(), written);
}

// Equal trees hash alike, whatever the kinds of their numbers and the order of their members.
TEST(SerializedValueTest, HashAgreesWithEquality) {
  const auto written = SerializedValue::fromSerializedValue(nlohmann::json{{"n", int64_t{64}}, {"f", 1.0}, {"z", -0.0}});
  const auto parsed = SerializedValue::fromSerializedValue(nlohmann::json::parse(R"({"z":0,"n":64,"f":1})"));
  ASSERT_TRUE(written == parsed);
  EXPECT_EQ(written.hashCode(), parsed.hashCode());
  const auto ordered = OrderedSerializedValue::fromSerializedValue(nlohmann::ordered_json::parse(R"({"b":[1,2],"a":"x"})"));
  const auto reordered = OrderedSerializedValue::fromSerializedValue(nlohmann::ordered_json::parse(R"({"a":"x","b":[1,2]})"));
  EXPECT_TRUE(ordered == reordered);
  EXPECT_EQ(ordered.hashCode(), reordered.hashCode());
  EXPECT_EQ(ordered.toString(), R"(SerializedValue({"b":[1,2],"a":"x"}))");
  EXPECT_FALSE(ordered == OrderedSerializedValue::fromSerializedValue(nlohmann::ordered_json::parse(R"({"a":"x","b":[2,1]})")));
}

TEST(SerializedValueTest, EncodesOnceAndReportsFailuresInItsText) {
  int calls = 0;
  const auto counted = SerializedValue::fromDeserializedValue(std::string("s"), [&calls](const std::string& s) {
    ++calls;
    return nlohmann::json(s);
  });
  EXPECT_EQ(calls, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_EQ(counted.json(), "s"); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(calls, 1);

  const auto broken = SerializedValue::fromDeserializedValue(
      std::string("payload"), [](const std::string&) -> nlohmann::json { throw std::runtime_error("cannot encode"); });
  EXPECT_THROW(broken.json(), std::runtime_error);
  EXPECT_EQ(broken.toString(), "SerializedValue(Failed to serialize value payload due to cannot encode)");
}

}  // namespace
}  // namespace quill::openmap
