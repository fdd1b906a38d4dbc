#pragma once
// The x64 memory layouts of the Windows structures the Windows reader exchanges with Crypt32, member by
// member with every gap written out as padding, so offsets and sizes equal the SDK's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::nativecerts::win32 {

struct StructLayout;

struct StructMember {
  std::string name;  // empty for padding
  size_t offset;
  size_t size;
  size_t alignment;
  const StructLayout* nested = nullptr;
};

struct StructLayout {
  std::string name;
  size_t size = 0;
  size_t alignment = 1;
  std::vector<StructMember> members;
};

class WinCryptStructures {
 public:
  static const StructLayout& CERT_CONTEXT();
  static const StructLayout& CERT_ENHKEY_USAGE();
  static const StructLayout& CERT_USAGE_MATCH();
  static const StructLayout& CERT_CHAIN_PARA();
  static const StructLayout& CERT_TRUST_STATUS();
  static const StructLayout& GUID();
  static const StructLayout& CERT_CHAIN_CONTEXT();
  static const StructLayout& CERT_CHAIN_POLICY_PARA();
  static const StructLayout& CERT_CHAIN_POLICY_STATUS();
  // The nine, in the order they are declared.
  static const std::vector<const StructLayout*>& all();

  // The offset of a direct member; IllegalArgumentException for any other name.
  static int64_t offset(const StructLayout& layout, std::string_view member);
};

// A zero-filled block of a layout's size and alignment, read and written at member offsets.
class StructBlock {
 public:
  explicit StructBlock(const StructLayout& layout) : layout_(&layout), words_((layout.size + 7) / 8, 0) {}
  void* data() { return words_.data(); }
  const StructLayout& layout() const { return *layout_; }
  void write32(std::string_view member, uint32_t value);
  uint32_t read32(std::string_view member) const;

 private:
  const StructLayout* layout_;
  std::vector<uint64_t> words_;
};

// Reads a little-endian 32-bit value or a pointer at `offset` of a block the OS returned.
uint32_t read32At(const void* base, int64_t offset);
const void* readPointerAt(const void* base, int64_t offset);

}  // namespace app::nativecerts::win32
