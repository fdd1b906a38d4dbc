#pragma once
// The log text form of messages: Name { field: value, ... }, Some(...)/None for present and absent
// values, Case(value) for oneof cases, [..] for lists and bytes, {"k": "v"} for maps. The multi-line
// style puts every field, element and wrapped value on its own line, indented by four blanks per
// level, each followed by a comma.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::protocol {

enum class TextStyle { kSingleLine, kMultiLine };

class TextWriter {
 public:
  TextWriter(std::string& out, TextStyle style) : out_(out), multi_line_(style == TextStyle::kMultiLine) {}

  // Name { a: .., b: .. }; a struct that gets no field prints as its name alone.
  void BeginStruct(std::string_view name);
  void Field(std::string_view name);
  void EndStruct();

  // Name(value)
  void BeginTuple(std::string_view name);
  void EndTuple();

  void BeginList();
  void Element();
  void EndList();

  // {"key": "value", ...}
  void BeginMap();
  void MapKey();  // before each key; the key and the value follow, the writer puts ": " between
  void MapValue();
  void EndMap();

  void Signed(std::int64_t value);
  void Unsigned(std::uint64_t value);
  void Bool(bool value);
  void Quoted(std::string_view text);
  void ByteList(const std::vector<std::uint8_t>& bytes);
  // An enum value: its name when the table has one, else the number.
  void EnumValue(std::int32_t value, const char* name);
  void None() { out_ += "None"; }
  void Raw(std::string_view text) { out_ += text; }

 private:
  struct Level {
    char close;
    int items = 0;
  };
  void NewLine();
  void Open(char open, char close);
  void NextItem();
  void Close();

  std::string& out_;
  bool multi_line_;
  std::vector<Level> levels_;
};

// OmbrixOpenedFileId(7): the agent's name for an opened file.
struct OmbrixOpenedFileId {
  std::uint64_t value = 0;
  bool operator==(const OmbrixOpenedFileId&) const = default;
};
void WriteText(TextWriter& w, const OmbrixOpenedFileId& id);

}  // namespace ombrix::protocol
