// How the reader treats damaged, odd and repeated content: the outcome of each file in a compact text.
#include "snapshot_fixture.h"

#include "daemon/core/snapshot/snapshot_reader.h"
#include "kernel/base/native_text.h"

#include <functional>
#include <iostream>
#include <thread>

namespace app::daemon::tendril::testing {
namespace {

using app::logger::Level;
using quill::kernel::DurableSnapshot;
using quill::kernel::EntityRef;
using quill::kernel::EntityTypeRef;
using quill::kernel::Many;
using quill::kernel::One;
using quill::kernel::Scalar;
using quill::kernel::VersionedValue;

std::string ValueText(const VersionedValue& v) {
  if (const auto* ref = std::get_if<EntityRef>(&v.value)) return "@" + ref->entityId.toString();
  if (const auto* type = std::get_if<EntityTypeRef>(&v.value)) return "type " + type->ident;
  return std::get<Scalar>(v.value).json().dump();
}

// "uid{ident:flags=value,...}" per entity in order; the storage key every entity gets is left out.
std::string Described(const DurableSnapshot& snapshot) {
  std::string out;
  for (const auto& entity : snapshot.entities) {
    out += entity.uid.toString() + "{";
    bool first = true;
    for (const auto& [attr, value] : entity.attrs.entries()) {
      if (attr.ident == "quill.kernel.DurableEntity/storageKey") continue;
      if (!first) out += ",";
      first = false;
      out += attr.ident + ":" + std::to_string(attr.schema) + "=";
      if (const auto* one = std::get_if<One>(&value)) {
        out += ValueText(one->value);
      } else {
        out += "[";
        for (const auto& v : std::get<Many>(value).values)
          out += (&v == &std::get<Many>(value).values.front() ? "" : ",") + ValueText(v);
        out += "]";
      }
    }
    out += "}";
  }
  return out;
}

std::string CauseText(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What reading the text as the snapshot file gives: the entities, or the failure, and each warning.
std::string Outcome(const std::string& text) {
  const TempDir dir;
  const auto path = dir.path() / "db.json";
  WriteFile(path, text);
  CapturedLog log;
  std::string out;
  try {
    const auto read = SnapshotFileFuncs::loadSnapshot(path, *DaemonKey());
    out = read ? Described(*read) : "none";
  } catch (const std::exception& e) {
    out = std::string("raised: ") + e.what();
  }
  for (const auto& r : log.records()) {
    // Up to where the line names the moved file, which differs from run to run.
    if (r.level == Level::WARN)
      out += " | warn: " + r.message.value_or("").substr(0, r.message.value_or("").find("; the file"));
    if (r.level == Level::ERROR)
      out += " | error: " + (r.cause ? CauseText(r.cause) : r.message.value_or(""));
  }
  return out;
}

// What the reader gives for the text with its largest section read by up to `threads` threads: the
// entities or the failure, each warning, and how many parts it read.
struct Reading {
  std::string outcome;
  std::optional<DurableSnapshot> snapshot;
  size_t partsRead = 0;
};
Reading ReadIn(const std::string& text, size_t threads) {
  CapturedLog log;
  Reading out;
  try {
    auto reading = SnapshotReading::parse(text, *DaemonKey(), threads);
    out.partsRead = reading.partsRead();
    out.snapshot = reading.takeSnapshot();
    out.outcome = Described(*out.snapshot);
  } catch (const std::exception& e) {
    out.outcome = std::string("raised: ") + e.what();
  }
  for (const auto& r : log.records()) out.outcome += " | " + r.message.value_or("");
  return out;
}

// The text read in parts by each number of threads gives what one pass gives.
void ExpectAsInOnePass(const std::string& text, const std::vector<size_t>& threads) {
  const Reading whole = ReadIn(text, 1);
  for (const size_t n : threads) {
    SCOPED_TRACE("by " + std::to_string(n) + " threads");
    const Reading cut = ReadIn(text, n);
    EXPECT_EQ(cut.outcome, whole.outcome);
    EXPECT_EQ(cut.snapshot, whole.snapshot);
  }
}

struct Case {
  const char* name;
  std::string text;
  std::string outcome;
};

std::string Doc(const std::string& schema, const std::string& content) {
  return R"({"@schemaVersion":1,"@schema":{)" + schema + "}" + (content.empty() ? "" : ",") + content + "}";
}
const std::string kPerson = R"("demo.Person":{"name":64})";
const std::string kNote =
    R"("demo.Note":{"title":64,"tags":1,"author":2,"stamp@0":"demo.Stamped/stamp"},"demo.Stamped":{"stamp":0})";

void ExpectOutcomes(const std::vector<Case>& cases) {
  const bool show = quill::util::EnvironmentVariable("SNAPSHOT_CASES_SHOW").has_value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Outcome(c.text);
    if (show) std::cout << "{\"" << c.name << "\", R\"(" << got << ")\"}\n";
    EXPECT_EQ(got, c.outcome);
    ExpectAsInOnePass(c.text, {2, 3});
  }
}

TEST(SnapshotReadCases, TruncatedFilesFailAsNotJson) {
  const std::string whole =
      Doc(kNote, R"("demo.Note":{"n1":{"title":"t","tags":["x",{"k":[1]}],"author":"p1"}})");
  // A cut inside each level: the version, the schema, a section, an entity, a many-valued array, a value
  // object.
  const std::vector<std::pair<std::string, std::string>> cuts = {
      {R"({"@schemaVersion":1)",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 20: syntax error while parsing object - unexpected end of input; expected '}')"},
      {R"("title":6)",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 54: syntax error while parsing object - unexpected end of input; expected '}')"},
      {R"("demo.Note":{"n1")",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 153: syntax error while parsing object separator - unexpected end of input; expected ':')"},
      {R"("title":"t",)",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 167: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {R"("tags":["x",)",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 179: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
      {R"({"k":[1)",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 186: syntax error while parsing array - unexpected end of input; expected ']')"},
      {R"("p1"})",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 204: syntax error while parsing object - unexpected end of input; expected '}')"},
  };
  std::vector<Case> cases;
  for (const auto& [cut, outcome] : cuts)
    cases.push_back({cut.c_str(), whole.substr(0, whole.find(cut) + cut.size()), outcome});
  ExpectOutcomes(cases);
}

TEST(SnapshotReadCases, WrongShapesAtEachLevel) {
  ExpectOutcomes({
      {"top level a number", "1", R"(none | error: The snapshot is not a JSON object)"},
      {"top level a text", R"("x")", R"(none | error: The snapshot is not a JSON object)"},
      {"top level an array, then damaged", "[1,",
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
      {"schema a text", R"({"@schemaVersion":1,"@schema":"x"})",
       R"(none | error: "@schema" is not an object)"},
      {"schema section an array", R"({"@schemaVersion":1,"@schema":{"demo.Person":[]}})",
       R"(none | error: Schema section demo.Person is not an object)"},
      {"schema member an object", Doc(R"("demo.Person":{"name":{}})", ""),
       R"(none | error: Schema member demo.Person/name is not a primitive)"},
      {"content section an array", Doc(kPerson, R"("demo.Person":[])"),
       R"(none | error: The content of demo.Person is not an object)"},
      {"content section null", Doc(kPerson, R"("demo.Person":null)"),
       R"(none | error: The content of demo.Person is not an object)"},
      {"entity a text", Doc(kPerson, R"("demo.Person":{"p1":"x"})"),
       R"(none | error: Entity p1 is not an object)"},
      {"entity uid not a uid and not an object", Doc(kPerson, R"("demo.Person":{"a b":1})"),
       R"(none | error: Invalid UID format: "a b", UID is a random [A-Za-z0-9_-] string, case-sensitive, no more than 36 characters long.)"},
      {"many-valued an object", Doc(kNote, R"("demo.Note":{"n1":{"tags":{"a":1}}})"),
       R"(none | error: demo.Note/tags of n1 is not an array)"},
      {"reference an array", Doc(kNote, R"("demo.Note":{"n1":{"author":["p1"]}})"),
       R"(none | error: A reference must be a uid text, got ["p1"])"},
      {"reference element of many an object",
       Doc(R"("demo.Note":{"seen":3})", R"("demo.Note":{"n1":{"seen":["p1",{}]}})"),
       R"(none | error: A reference must be a uid text, got {})"},
      {"reference not a uid", Doc(kNote, R"("demo.Note":{"n1":{"author":"no uid"}})"),
       R"(none | error: Invalid UID format: "no uid", UID is a random [A-Za-z0-9_-] string, case-sensitive, no more than 36 characters long.)"},
      {"reference a number", Doc(kNote, R"("demo.Note":{"n1":{"author":12}})"),
       R"(n1{Entity/type:98=type demo.Note,demo.Note/author:2=@12})"},
      {"syntax error after a wrong shape", Doc(kPerson, R"("demo.Person":{"p1":"x"},)"),
       R"(none | error: [json.exception.parse_error.101] parse error at line 1, column 84: syntax error while parsing object key - unexpected '}'; expected string literal)"},
      {"wrong version after a wrong shape",
       R"({"demo.Person":{"p1":"x"},"@schema":{"demo.Person":{"name":64}},"@schemaVersion":2})",
       R"(none | warn: Ignoring snapshot with non-matching schema version. Expected 1, got 2.)"},
  });
}

TEST(SnapshotReadCases, WhatIsNotDeclaredIsPassedOverWhateverItsShape) {
  ExpectOutcomes({
      {"undeclared type of any shape",
       Doc(kPerson, R"("demo.Gone":[1,{"x":"y"}],"demo.Person":{"p1":{"name":"Ann"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="Ann"})"},
      {"undeclared member of any shape",
       Doc(kPerson, R"("demo.Person":{"p1":{"gone":{"a":[]},"name":"Ann","zz":"no uid"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="Ann"})"},
      {"mixin member naming an undeclared ident",
       Doc(R"("demo.Note":{"title":64,"stamp@0":"demo.Stamped/stamp"})",
           R"("demo.Note":{"n1":{"stamp@0":"z","title":"t"}})"),
       R"(n1{Entity/type:98=type demo.Note,demo.Note/title:64="t"})"},
      {"flags as text",
       Doc(R"("demo.Person":{"name":"64","nick":"+0"})", R"("demo.Person":{"p1":{"name":"Ann","nick":"A"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="Ann",demo.Person/nick:0="A"})"},
      {"no schema: content is not read", R"({"@schemaVersion":1,"demo.Person":{"p1":"x"}})", R"()"},
  });
}

TEST(SnapshotReadCases, OrderAndRepeatedKeys) {
  ExpectOutcomes({
      {"types, uids and members in any order",
       Doc(kPerson + "," + kNote,
           R"("demo.Person":{"p2":{"name":"Bob"},"p1":{"name":"Ann"}},"demo.Note":{"n1":{"tags":["b","a"],"author":"p1","title":"t","stamp@0":"s"}})"),
       R"(n1{Entity/type:98=type demo.Note,demo.Note/author:2=@p1,demo.Stamped/stamp:0="s",demo.Note/tags:1=["b","a"],demo.Note/title:64="t"}p1{Entity/type:98=type demo.Person,demo.Person/name:64="Ann"}p2{Entity/type:98=type demo.Person,demo.Person/name:64="Bob"})"},
      {"schema after the content",
       R"({"demo.Person":{"p1":{"name":"Ann"}},"@schema":{"demo.Person":{"name":64}},"@schemaVersion":1})",
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="Ann"})"},
      {"repeated member: the last value", Doc(kPerson, R"("demo.Person":{"p1":{"name":"A","name":"B"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="B"})"},
      {"repeated member: a bad first value", Doc(kNote, R"("demo.Note":{"n1":{"author":[1],"author":"p1"}})"),
       R"(n1{Entity/type:98=type demo.Note,demo.Note/author:2=@p1})"},
      {"repeated uid: the last entity, no warning",
       Doc(kPerson, R"("demo.Person":{"p1":{"name":"A"},"p2":{"name":"C"},"p1":{"name":"B"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="B"}p2{Entity/type:98=type demo.Person,demo.Person/name:64="C"})"},
      {"repeated uid: a bad first entity", Doc(kPerson, R"("demo.Person":{"p1":"x","p1":{"name":"B"}})"),
       R"(p1{Entity/type:98=type demo.Person,demo.Person/name:64="B"})"},
      {"repeated type section: the last",
       Doc(kPerson, R"("demo.Person":{"p1":{"name":"A"}},"demo.Person":{"p2":{"name":"B"}})"),
       R"(p2{Entity/type:98=type demo.Person,demo.Person/name:64="B"})"},
      {"repeated type section: a bad first",
       Doc(kPerson, R"("demo.Person":[],"demo.Person":{"p2":{"name":"B"}})"),
       R"(p2{Entity/type:98=type demo.Person,demo.Person/name:64="B"})"},
      {"repeated schema: the last",
       R"({"@schemaVersion":1,"@schema":{"demo.Person":{"name":64}},"demo.Person":{"p1":{"name":"A","nick":"N"}},"@schema":{"demo.Person":{"nick":64}}})",
       R"(p1{Entity/type:98=type demo.Person,demo.Person/nick:64="N"})"},
      {"repeated version: the last", R"({"@schemaVersion":2,"@schemaVersion":1,"@schema":{}})", R"()"},
      {"uid of two types: the later type in key order is dropped",
       Doc(kPerson + "," + kNote,
           R"("demo.Person":{"same":{"name":"Ann"}},"demo.Note":{"same":{"title":"t"}})"),
       R"(same{Entity/type:98=type demo.Note,demo.Note/title:64="t"} | warn: Dropping entity same of demo.Person: its uid was already read)"},
      {"uid of two types: a bad member of the dropped one is not read",
       Doc(R"("demo.Person":{"name":64,"friend":2},)" + kNote,
           R"("demo.Person":{"same":{"friend":{}}},"demo.Note":{"same":{"title":"t"}})"),
       R"(same{Entity/type:98=type demo.Note,demo.Note/title:64="t"} | warn: Dropping entity same of demo.Person: its uid was already read)"},
      {"uid of two types: a bad dropped entity still fails",
       Doc(kPerson + "," + kNote, R"("demo.Person":{"same":"x"},"demo.Note":{"same":{"title":"t"}})"),
       R"(none | error: Entity same is not an object)"},
      {"two bad entities: the first in key order", Doc(kPerson, R"("demo.Person":{"p2":"x","p1":[]})"),
       R"(none | error: Entity p1 is not an object)"},
      {"two bad members: the first in key order",
       Doc(kNote, R"("demo.Note":{"n1":{"tags":"x","author":{}}})"),
       R"(none | error: A reference must be a uid text, got {})"},
      {"two member keys of one attribute",
       Doc(R"("demo.Note":{"stamp@1":"demo.Stamped/stamp","stamp@0":"demo.Stamped/stamp","title":64},"demo.Stamped":{"stamp":0})",
           R"("demo.Note":{"n1":{"stamp@1":"late","title":"t","stamp@0":"early"}})"),
       R"(n1{Entity/type:98=type demo.Note,demo.Stamped/stamp:0="late",demo.Note/title:64="t"})"},
  });
}

TEST(SnapshotReadCases, ValuesKeepTheirJson) {
  ExpectOutcomes({
      {"numbers, literals and texts",
       Doc(R"("demo.Extra.Companion":{"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":1})",
           R"("demo.Extra.Companion":{"x1":{"a":1.0,"b":-0,"c":1e2,"d":18446744073709551615,"e":-9223372036854775808,"f":null,"g":"\u00e9\n\"","h":false,"i":[true,0.5,"s",{}]}})"),
       R"(x1{Entity/type:98=type demo.Extra.Companion,demo.Extra.Companion/a:0=1.0,demo.Extra.Companion/b:0=0,demo.Extra.Companion/c:0=100.0,demo.Extra.Companion/d:0=18446744073709551615,demo.Extra.Companion/e:0=-9223372036854775808,demo.Extra.Companion/f:0=null,demo.Extra.Companion/g:0="é\n\"",demo.Extra.Companion/h:0=false,demo.Extra.Companion/i:1=[true,0.5,"s",{}]})"},
      {"objects in a value: sorted, the last of a repeated key",
       Doc(R"("demo.Extra.Companion":{"raw":0})",
           R"("demo.Extra.Companion":{"x1":{"raw":{"b":[1,{"d":null,"c":2}],"a":1,"a":2}}})"),
       R"(x1{Entity/type:98=type demo.Extra.Companion,demo.Extra.Companion/raw:0={"a":2,"b":[1,{"c":2,"d":null}]}})"},
  });
}

// A section of `n` entities "p00".."p<n-1>", each written by `entity` (its members without braces).
std::string Section(const std::string& type, size_t n, const std::function<std::string(size_t)>& entity) {
  std::string out = "\"" + type + "\":{";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":{" + entity(i) + "}";
  }
  return out + "}";
}

TEST(SnapshotReadCases, ReadInPartsAsInOnePass) {
  const std::string schema = kPerson + "," + kNote + R"(,"demo.Extra.Companion":{"raw":0})";
  const auto named = [](size_t i) { return R"("name":"N)" + std::to_string(i) + R"(")"; };
  const std::string people = Section("demo.Person", 40, named);
  // Texts that hold what ends a member outside a text: quotes, braces, brackets and commas.
  const auto tricky = [](size_t i) {
    return R"("name":"a\"},\"q\":{\"b\":[\"c)" + std::to_string(i) + R"(","gone":"{[,\\\"},\\","zz":["},{",{"y":",}"}])";
  };
  const auto nested = [](size_t i) {
    return R"("raw":{"a":[1,2,{"b":[3,)" + std::to_string(i) + R"(]}],"c":{"d":",","e":[]}})";
  };
  const auto badAuthor = [](size_t i) -> std::string {
    return R"("title":"t")" + std::string(i == 30 ? R"(,"author":{"x":1})" : "");
  };
  const auto replaced = [](std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
    return text;
  };
  const auto failing = Section("demo.Person", 40, [&](size_t i) -> std::string {
    if (i == 5 || i == 35) return "";
    return R"("name":"N")";
  });
  std::string twoFailures = Doc(schema, failing);
  // p35 is not an object, nor is p05, which comes first in key order though read in a later part.
  twoFailures.replace(twoFailures.find(R"("p35":{})"), 8, R"("p35":"x")");
  twoFailures.replace(twoFailures.find(R"("p05":{})"), 8, R"("p05":[])");
  // The document ends with the people's section and its own brace.
  const std::string whole = Doc(schema, people);
  std::string repeated = whole;
  repeated.insert(repeated.size() - 2, R"(,"p00":{"name":"last"})");
  std::string withStrayComma = whole;
  withStrayComma.insert(withStrayComma.find(R"("p20")"), ",");
  std::string withTrailingComma = whole;
  withTrailingComma.insert(withTrailingComma.size() - 2, ",");
  struct PartsCase {
    const char* name;
    std::string text;
    bool cut;  // whether the section is read in parts
  };
  const std::vector<PartsCase> cases = {
      {"many entities", whole, true},
      {"texts holding separators", Doc(schema, Section("demo.Person", 40, tricky)), true},
      {"values nesting commas", Doc(schema, Section("demo.Extra.Companion", 40, nested)), true},
      {"a wrong member in a later part", Doc(schema, Section("demo.Note", 40, badAuthor)), true},
      {"two bad entities in two parts: the first in key order", twoFailures, true},
      {"a repeated uid in the last part: the last entity", repeated, true},
      {"a uid of two types: the later type dropped",
       Doc(schema, R"("demo.Note":{"p07":{"title":"t"}},)" + people), true},
      {"two sections: the larger cut", Doc(schema, Section("demo.Note", 10, named) + "," + people), true},
      {"escaped uids", replaced(whole, R"("p0)", R"("p\u0030)"), true},
      {"pretty printed", nlohmann::ordered_json::parse(whole).dump(2), true},
      {"a stray comma", withStrayComma, false},
      {"a trailing comma", withTrailingComma, false},
      {"cut short in the section", whole.substr(0, whole.size() / 2), false},
      {"text after the document", whole + "x", false},
      {"a second section of the type", Doc(schema, people + R"(,"demo.Person":{"p99":{"name":"B"}})"), false},
      {"a second section of the type, empty", Doc(schema, people + R"(,"demo.Person":{})"), false},
      {"a first section of the type", Doc(schema, R"("demo.Person":{"p99":{"name":"B"}},)" + people), false},
      {"the schema after the content",
       "{" + people + R"(,"@schemaVersion":1,"@schema":{)" + schema + "}}", false},
      {"a section of an undeclared type", Doc(schema, Section("demo.Gone", 40, named)), false},
      {"a type key with an escape", Doc(schema, Section(R"(demo.Per\u0073on)", 40, named)), false},
      {"the document an array", "[" + whole + "]", false},
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAsInOnePass(c.text, {2, 3, 4, 7});
    EXPECT_EQ(ReadIn(c.text, 4).partsRead > 1, c.cut);
  }
}

// A text of a few MiB is read in parts without being asked, where the machine has cores for them.
TEST(SnapshotReadCases, AFileOfSomeMibIsReadInPartsByDefault) {
  const std::string text = Doc(kNote, Section("demo.Note", 75, [](size_t i) {
                           return R"("title":")" + std::string(30000, 'a' + static_cast<char>(i % 26)) + R"(","tags":["x"])";
                         }));
  ASSERT_GT(text.size(), size_t{2} << 20);
  const auto reading = SnapshotReading::parse(text, *DaemonKey());
  EXPECT_EQ(reading.partsRead() > 1, std::thread::hardware_concurrency() > 1);
  ExpectAsInOnePass(text, {4});
}

}  // namespace
}  // namespace app::daemon::tendril::testing
