#pragma once
// Serializer bundles: one WebSocket message is one JSON text, and one text frame.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/shared/frame.h"

#include <string>
#include <string_view>

namespace app::daemon::endpoints::runtime::shared {

// Messages both ways; "incoming" is seen from the side that builds the bundle.
template <class In, class Out>
struct InOutSerializers {
  using Incoming = In;
  using Outgoing = Out;

  InOutSerializers() : json(&JsonFuncs::apiJson()) {}
  explicit InOutSerializers(const Json& config) : json(&config) {}

  In deserialize(std::string_view text) const { return json->decode<In>(text); }
  std::string serialize(const Out& value) const { return json->encode(value); }

  const Json* json;
};

// This side only receives.
template <class In>
struct InSerializers {
  using Incoming = In;
  using Outgoing = Nothing;

  InSerializers() : json(&JsonFuncs::apiJson()) {}
  explicit InSerializers(const Json& config) : json(&config) {}

  In deserialize(std::string_view text) const { return json->decode<In>(text); }
  std::string serialize(const Nothing& value) const {
    throw quill::util::IllegalStateException("Unexpected serialization: '" + quill::records::ValueText(value) + "'");
  }

  const Json* json;
};

// This side only sends.
template <class Out>
struct OutSerializers {
  using Incoming = Nothing;
  using Outgoing = Out;

  OutSerializers() : json(&JsonFuncs::apiJson()) {}
  explicit OutSerializers(const Json& config) : json(&config) {}

  Nothing deserialize(std::string_view text) const {
    throw quill::util::IllegalStateException("Unexpected deserialization: '" + std::string(text) + "'");
  }
  std::string serialize(const Out& value) const { return json->encode(value); }

  const Json* json;
};

// Carries a bundle's texts in WebSocket text frames.
template <class Bundle>
struct WsDuplexSerializers {
  using Incoming = typename Bundle::Incoming;
  using Outgoing = typename Bundle::Outgoing;

  explicit WsDuplexSerializers(Bundle b = {}) : bundle(std::move(b)) {}

  Incoming deserialize(const Frame& wire) const { return bundle.deserialize(wire.data); }
  Frame serialize(const Outgoing& value) const { return Frame::text(bundle.serialize(value)); }

  Bundle bundle;
};

}  // namespace app::daemon::endpoints::runtime::shared
