/*
 * Describes Windows structures as data, so that fields can be read and written by name without the
 * Windows headers. LayoutBuilder turns each member list into offsets and rejects misaligned ones,
 * and Layouts builds the nine tables once, on first use. The accessors return references into that
 * single instance, whose nested members also point at one another, so it must stay in place.
 * StructBlock and the free read functions combine a table's offset with a base address and copy
 * the bytes.
 */
#include "applib/nativecerts/win32/win_crypt_structures.h"

#include <cstring>

#include "kernel/base/errors.h"

namespace app::nativecerts::win32 {
namespace {

// Lays members out one after the other; a member that would not sit at a multiple of its alignment
// is a mistake in the table, not a gap to fill silently.
class LayoutBuilder {
 public:
  explicit LayoutBuilder(std::string name) { layout_.name = std::move(name); }
  LayoutBuilder& int32(std::string name) { return add(std::move(name), 4, 4); }
  LayoutBuilder& int16(std::string name) { return add(std::move(name), 2, 2); }
  LayoutBuilder& pointer(std::string name) { return add(std::move(name), 8, 8); }
  LayoutBuilder& int8Array(std::string name, size_t count) { return add(std::move(name), count, 1); }
  // Padding has an empty name, which offset() skips, and alignment 1, so it fits at any position.
  LayoutBuilder& padding(size_t size) { return add("", size, 1); }
  // Keeps the address of the inner layout, which therefore has to outlive the outer one.
  LayoutBuilder& nested(std::string name, const StructLayout& layout) {
    return add(std::move(name), layout.size, layout.alignment, &layout);
  }
  StructLayout build() {
    // In an array, the next element would otherwise start misaligned. CERT_CHAIN_CONTEXT shows the
    // need: its members end at 68, and the closing padding(4) brings it to 72, a multiple of 8.
    if (layout_.size % layout_.alignment != 0) {
      throw quill::util::IllegalStateException(layout_.name + " does not end at a multiple of its alignment");
    }
    return layout_;
  }

 private:
  LayoutBuilder& add(std::string name, size_t size, size_t alignment, const StructLayout* nested = nullptr) {
    // The running size is the offset of the new member. A pointer placed straight after a single
    // int32 would land at 4, and 4 % 8 is not 0, so the table has to name the 4 bytes of padding.
    if (layout_.size % alignment != 0) {
      throw quill::util::IllegalStateException(layout_.name + "." + name + " is not aligned");
    }
    layout_.members.push_back({std::move(name), layout_.size, size, alignment, nested});
    layout_.size += size;
    // The structure takes the largest alignment among its named members, as the C rules demand.
    if (!layout_.members.back().name.empty() && alignment > layout_.alignment) layout_.alignment = alignment;
    return *this;
  }
  StructLayout layout_;
};

// Members are initialised in declaration order, so a layout must stand above those that nest it:
// enhkeyUsage before usageMatch, usageMatch before chainPara.
struct Layouts {
  // Offsets come out as dwCertEncodingType 0, pbCertEncoded 8, cbCertEncoded 16, pCertInfo 24 and
  // hCertStore 32, for a size of 40.
  StructLayout certContext = LayoutBuilder("CERT_CONTEXT")
                                 .int32("dwCertEncodingType").padding(4).pointer("pbCertEncoded")
                                 .int32("cbCertEncoded").padding(4).pointer("pCertInfo").pointer("hCertStore")
                                 .build();
  StructLayout enhkeyUsage =
      LayoutBuilder("CERT_ENHKEY_USAGE").int32("cUsageIdentifier").padding(4).pointer("rgpszUsageIdentifier").build();
  StructLayout usageMatch = LayoutBuilder("CERT_USAGE_MATCH").int32("dwType").padding(4).nested("Usage", enhkeyUsage).build();
  StructLayout chainPara =
      LayoutBuilder("CERT_CHAIN_PARA").int32("cbSize").padding(4).nested("RequestedUsage", usageMatch).build();
  StructLayout trustStatus = LayoutBuilder("CERT_TRUST_STATUS").int32("dwErrorStatus").int32("dwInfoStatus").build();
  StructLayout guid = LayoutBuilder("GUID").int32("Data1").int16("Data2").int16("Data3").int8Array("Data4", 8).build();
  // TrustStatus sits at 4 without padding because its two int32 members need an alignment of only
  // 4. That puts cChain at 12 and rgpChain at 16; ChainId starts at 52.
  StructLayout chainContext = LayoutBuilder("CERT_CHAIN_CONTEXT")
                                  .int32("cbSize").nested("TrustStatus", trustStatus).int32("cChain")
                                  .pointer("rgpChain").int32("cLowerQualityChainContext").padding(4)
                                  .pointer("rgpLowerQualityChainContext").int32("fHasRevocationFreshnessTime")
                                  .int32("dwRevocationFreshnessTime").int32("dwCreateFlags").nested("ChainId", guid)
                                  .padding(4)
                                  .build();
  StructLayout policyPara =
      LayoutBuilder("CERT_CHAIN_POLICY_PARA").int32("cbSize").int32("dwFlags").pointer("pvExtraPolicyPara").build();
  StructLayout policyStatus = LayoutBuilder("CERT_CHAIN_POLICY_STATUS")
                                  .int32("cbSize").int32("dwError").int32("lChainIndex").int32("lElementIndex")
                                  .pointer("pvExtraPolicyStatus")
                                  .build();
  // Holds addresses of this object's own members, so a copy would still point into the object it
  // was copied from.
  std::vector<const StructLayout*> all{&certContext, &enhkeyUsage, &usageMatch,  &chainPara,   &trustStatus,
                                       &guid,        &chainContext, &policyPara, &policyStatus};
};

// Built on the first call, with initialisation guarded by the language against concurrent callers.
// A mistake in a table therefore throws from that call and not during program start.
const Layouts& layouts() {
  static const Layouts instance;
  return instance;
}

}  // namespace

const StructLayout& WinCryptStructures::CERT_CONTEXT() { return layouts().certContext; }
const StructLayout& WinCryptStructures::CERT_ENHKEY_USAGE() { return layouts().enhkeyUsage; }
const StructLayout& WinCryptStructures::CERT_USAGE_MATCH() { return layouts().usageMatch; }
const StructLayout& WinCryptStructures::CERT_CHAIN_PARA() { return layouts().chainPara; }
const StructLayout& WinCryptStructures::CERT_TRUST_STATUS() { return layouts().trustStatus; }
const StructLayout& WinCryptStructures::GUID() { return layouts().guid; }
const StructLayout& WinCryptStructures::CERT_CHAIN_CONTEXT() { return layouts().chainContext; }
const StructLayout& WinCryptStructures::CERT_CHAIN_POLICY_PARA() { return layouts().policyPara; }
const StructLayout& WinCryptStructures::CERT_CHAIN_POLICY_STATUS() { return layouts().policyStatus; }
const std::vector<const StructLayout*>& WinCryptStructures::all() { return layouts().all; }

int64_t WinCryptStructures::offset(const StructLayout& layout, std::string_view member) {
  for (const auto& m : layout.members) {
    // The name test keeps an empty argument from matching padding. Members of nested layouts are
    // not searched.
    if (!m.name.empty() && m.name == member) return static_cast<int64_t>(m.offset);
  }
  throw quill::util::IllegalArgumentException("No member " + std::string(member) + " in " + layout.name);
}

// Copies 4 bytes whatever the member's declared size, so it suits int32 members only.
void StructBlock::write32(std::string_view member, uint32_t value) {
  std::memcpy(static_cast<char*>(data()) + WinCryptStructures::offset(*layout_, member), &value, 4);
}

uint32_t StructBlock::read32(std::string_view member) const {
  return read32At(words_.data(), WinCryptStructures::offset(*layout_, member));
}

uint32_t read32At(const void* base, int64_t offset) {
  uint32_t value;
  // Copying bytes avoids reading through a cast pointer, which would require proper alignment and
  // a matching type.
  std::memcpy(&value, static_cast<const char*>(base) + offset, 4);
  return value;
}

const void* readPointerAt(const void* base, int64_t offset) {
  const void* value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

}  // namespace app::nativecerts::win32
