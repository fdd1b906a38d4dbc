#pragma once
// The envelope of one shared instruction record: the instruction's name and its record as JSON,
// encoded on first need and then kept. The name tells which record the payload holds.

#include "kernel/base/record.h"
#include "kernel/openmap/serialized_value.h"
#include "kernel/rebase/rebase_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::kernel::rebase {

// {"name": ..., "instruction": <the record's object>}. Equal when the names and the payload trees are.
struct SharedInstruction {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedInstruction";
  std::string name;
  openmap::OrderedSerializedValue instruction;
  bool operator==(const SharedInstruction&) const = default;
};
QUILL_RECORD(SharedInstruction, name, instruction)

// The shared form of an atomic composite: the shared instructions of its members, in order.
struct SharedAtomicComposite {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedAtomicComposite";
  std::vector<SharedInstruction> instructions;
  int64_t seed;
  bool operator==(const SharedAtomicComposite&) const = default;
};
QUILL_RECORD(SharedAtomicComposite, instructions, seed)

// What encoding one instruction gives when the instruction is on the shared side; it has no JSON form.
struct SharedInstructionData {
  std::optional<SharedInstruction> sharedInstruction;
  bool operator==(const SharedInstructionData&) const = default;
};
QUILL_RECORD(SharedInstructionData, sharedInstruction)

}  // namespace quill::kernel::rebase
