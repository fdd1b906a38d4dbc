#include "kernel/openmap/serialized_value.h"

namespace quill::openmap {

const nlohmann::json& SerializedValue::json() const {
  std::lock_guard lock(shared_->guard);
  if (!shared_->json) shared_->json = std::get<Deserialized>(shared_->state).encode();
  return *shared_->json;
}

std::string SerializedValue::toString() const {
  std::string text;
  try {
    text = json().dump();
  } catch (const std::exception& e) {
    text = "Failed to serialize value " + std::get<Deserialized>(shared_->state).text() + " due to " + e.what();
  }
  return "SerializedValue(" + text + ")";
}

}  // namespace quill::openmap
