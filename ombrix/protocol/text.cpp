#include "ombrix/protocol/text.h"

#include "ombrix/logging/text_forms.h"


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

void TextWriter::Quoted(std::string_view text) { out_ += logging::DebugQuote(text); }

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
