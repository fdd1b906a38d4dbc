#include "ombrix/protocol/text.h"

#include <cstdio>

namespace ombrix::protocol {

void TextWriter::NewLine() {
  out_ += '\n';
  out_.append(4 * levels_.size(), ' ');
}

void TextWriter::Open(char open, char close) {
  out_ += open;
  levels_.push_back(Level{close});
}

void TextWriter::NextItem() {
  Level& level = levels_.back();
  if (level.items++ == 0) {
    if (multi_line_) NewLine();
    return;
  }
  if (multi_line_) {
    out_ += ',';
    NewLine();
  } else {
    out_ += ", ";
  }
}

void TextWriter::Close() {
  Level level = levels_.back();
  levels_.pop_back();
  if (level.items > 0 && multi_line_) {
    out_ += ',';
    NewLine();
  }
  out_ += level.close;
}

void TextWriter::BeginStruct(std::string_view name) {
  out_ += name;
  levels_.push_back(Level{'}'});
}

void TextWriter::Field(std::string_view name) {
  Level& level = levels_.back();
  if (level.items++ == 0) {
    out_ += multi_line_ ? " {" : " { ";
    if (multi_line_) NewLine();
  } else if (multi_line_) {
    out_ += ',';
    NewLine();
  } else {
    out_ += ", ";
  }
  out_ += name;
  out_ += ": ";
}

void TextWriter::EndStruct() {
  Level level = levels_.back();
  levels_.pop_back();
  if (level.items == 0) return;
  if (multi_line_) {
    out_ += ',';
    NewLine();
    out_ += '}';
  } else {
    out_ += " }";
  }
}

void TextWriter::BeginTuple(std::string_view name) {
  out_ += name;
  Open('(', ')');
  NextItem();
}

void TextWriter::EndTuple() { Close(); }

void TextWriter::BeginList() { Open('[', ']'); }
void TextWriter::Element() { NextItem(); }
void TextWriter::EndList() { Close(); }

void TextWriter::BeginMap() { Open('{', '}'); }
void TextWriter::MapKey() { NextItem(); }
void TextWriter::MapValue() { out_ += ": "; }
void TextWriter::EndMap() { Close(); }

void TextWriter::Signed(std::int64_t value) { out_ += std::to_string(value); }
void TextWriter::Unsigned(std::uint64_t value) { out_ += std::to_string(value); }
void TextWriter::Bool(bool value) { out_ += value ? "true" : "false"; }

void TextWriter::Quoted(std::string_view text) {
  out_ += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\0': out_ += "\\0"; break;
      default: {
        int control = -1;
        if (byte < 0x20 || byte == 0x7F) {
          control = byte;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
          auto next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
            control = next;
            ++i;
          }
        }
        if (control >= 0) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", control);
          out_ += escaped;
        } else {
          out_ += c;
        }
      }
    }
  }
  out_ += '"';
}

void TextWriter::ByteList(const std::vector<std::uint8_t>& bytes) {
  BeginList();
  for (std::uint8_t b : bytes) {
    Element();
    Unsigned(b);
  }
  EndList();
}

void TextWriter::EnumValue(std::int32_t value, const char* name) {
  if (name != nullptr) {
    out_ += name;
  } else {
    Signed(value);
  }
}

void WriteText(TextWriter& w, const OmbrixOpenedFileId& id) {
  w.BeginTuple("OmbrixOpenedFileId");
  w.Unsigned(id.value);
  w.EndTuple();
}

}  // namespace ombrix::protocol
