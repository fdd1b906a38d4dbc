#include "daemon/core/snapshot/snapshot_file.h"

#include "daemon/core/snapshot/snapshot_reader.h"

#include "daemon/core/snapshot/storage_log.h"
#include "kernel/base/errors.h"
#include "kernel/base/utf8.h"
#include "kernel/base/whole_file.h"
#include "kernel/runtime/errors.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/base/native_text.h"

#include <fmt/chrono.h>

#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace app::daemon::tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using quill::kernel::Durable;
using tendrildb::Attribute;
using tendrildb::Datom;
using tendrildb::DBUtilFuncs;
using tendrildb::EID;
using tendrildb::Value;

struct Utf16Less {
  bool operator()(const std::string& a, const std::string& b) const {
    return SnapshotFileFuncs::utf16Less(a, b);
  }
};

struct AttrInfo {
  std::string namespace_;
  std::string name;
  int32_t schema;
};

bool skipAttrSerialization(Attribute a) {
  return a == tendrildb::builtin::EntityTypeAttr() || a == tendrildb::builtin::EntityObjectAttr() ||
         a == Durable().Id.attr() || a == Durable().StorageKeyAttr.attr();
}

const tendrildb::JsonElement* jsonElementOf(const Value& v) {
  if (const auto* object = v.Get<Value::Object>())
    return dynamic_cast<const tendrildb::JsonElement*>(object->get());
  return nullptr;
}

bool shouldSerialize(const tendrildb::Q& q, const Datom& d) {
  if (d.attr.schema().isRef()) return true;
  if (jsonElementOf(d.value) != nullptr) return true;
  if (tendrildb::EntitiesImplFuncs::attributeSerializer(q, d.attr)) return true;
  if (d.attr.schema().required()) {
    throw quill::util::IllegalStateException("Cannot serialize required transient attribute " +
                                             DBUtilFuncs::attributeIdent(q, d.attr).value_or("null") +
                                             ". Required transient attributes are not supported on durable "
                                             "entities because they cannot be restored after "
                                             "snapshot loading.");
  }
  return false;
}

std::optional<std::string> uidOf(const tendrildb::Q& q, EID eid) {
  auto v = DBUtilFuncs::getOne(q, eid, Durable().Id.attr());
  if (!v || !v->Get<std::string>()) return std::nullopt;
  return *v->Get<std::string>();
}

json serializeValue(const tendrildb::Q& q, Attribute a, const Value& v) {
  if (a.schema().isRef()) {
    const EID target = v.Int();
    auto uid = uidOf(q, target);
    if (!uid)
      throw quill::util::IllegalStateException("No UID for referenced entity " + std::to_string(target));
    return *uid;
  }
  if (const auto* element = jsonElementOf(v)) return element->json();
  return quill::kernel::DbSerializationFuncs::requireSerializer(q, a)->encode(v);
}

std::string readWhole(const fs::path& path) {
  try {
    return quill::util::ReadWholeFile(path);
  } catch (const quill::util::FileReadException& failure) {
    throw quill::util::IOException((failure.opened() ? "Cannot read " : "Cannot open ") + path.string(),
                                   std::current_exception());
  }
}

std::string timeStamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = fmt::gmtime(now);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

void refuse(const fs::path& path, const std::string& why, std::exception_ptr cause, bool asWarning) {
  const auto moved = SnapshotFileFuncs::moveAside(path);
  const std::string where =
      moved ? "; the file was moved to " + moved->string() : "; the file could not be moved aside";
  if (asWarning) {
    storageLog()->warn(why + where, cause);
  } else {
    storageLog()->error(why + where, cause);
  }
}

}  // namespace

bool SnapshotFileFuncs::utf16Less(std::string_view a, std::string_view b) {
  // Bytes order UTF-8 texts by code point, which differs from UTF-16 order only past U+E000.
  const auto ascii = [](std::string_view t) {
    for (char c : t) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(a) && ascii(b)) return a < b;
  std::u16string ua, ub;
  quill::util::ForEachUtf16Unit(a, [&](uint32_t u) { ua.push_back(static_cast<char16_t>(u)); });
  quill::util::ForEachUtf16Unit(b, [&](uint32_t u) { ub.push_back(static_cast<char16_t>(u)); });
  return ua < ub;
}

ordered_json SnapshotFileFuncs::buildCustomJsonSnapshot(const tendrildb::Q& q, const StorageKey& key) {
  struct Candidate {
    std::string typeIdent;
    std::string uid;
    std::vector<Datom> datoms;
  };
  std::unordered_map<EID, Candidate> candidates;
  for (auto& selected : quill::kernel::StorageFuncs::selectEntityDatomsToStore(q, key)) {
    const auto type = DBUtilFuncs::entityType(q, selected.eid);
    if (!type) continue;
    auto typeIdent = DBUtilFuncs::entityTypeIdent(q, *type);
    auto uid = uidOf(q, selected.eid);
    if (!typeIdent || !uid) continue;
    candidates.emplace(selected.eid,
                       Candidate{std::move(*typeIdent), std::move(*uid), std::move(selected.datoms)});
  }
  // An entity left out takes with it every entity that requires it; optional references to it go.
  const Attribute typeAttr = tendrildb::builtin::EntityTypeAttr();
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = candidates.begin(); it != candidates.end();) {
      bool drop = false;
      for (const Datom& d : it->second.datoms) {
        if (!d.attr.schema().isRef() || d.attr == typeAttr || !d.attr.schema().required()) continue;
        const auto target = d.value.AsInt();
        if (target && !candidates.count(*target)) drop = true;
      }
      if (drop) {
        storageLog()->warn("Entity " + it->second.uid + " of " + it->second.typeIdent +
                           " is not saved: it requires an entity that is not saved");
        it = candidates.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }

  struct Group {
    std::vector<Attribute> attributes;
    std::unordered_set<int32_t> seen;
    std::vector<std::pair<std::string, std::vector<Datom>>> entities;
  };
  std::map<std::string, Group, Utf16Less> groups;
  for (auto& [eid, c] : candidates) {
    std::vector<Datom> kept;
    for (const Datom& d : c.datoms) {
      if (skipAttrSerialization(d.attr) || !shouldSerialize(q, d)) continue;
      if (d.attr.schema().isRef()) {
        const auto target = d.value.AsInt();
        if (target && !candidates.count(*target)) {
          storageLog()->warn("The reference " + DBUtilFuncs::attributeIdent(q, d.attr).value_or("null") +
                             " of entity " + c.uid + " is not saved: its target is not saved");
          continue;
        }
      }
      kept.push_back(d);
    }
    Group& group = groups[c.typeIdent];
    for (const Datom& d : kept) {
      if (group.seen.insert(d.attr.attr).second) group.attributes.push_back(d.attr);
    }
    group.entities.emplace_back(c.uid, std::move(kept));
  }

  std::unordered_map<int32_t, AttrInfo> infos;
  auto attrInfo = [&](Attribute a) -> const AttrInfo& {
    auto it = infos.find(a.attr);
    if (it != infos.end()) return it->second;
    const std::string ident = DBUtilFuncs::displayAttribute(q, a);
    const auto slash = ident.find('/');
    if (slash == std::string::npos || ident.find('/', slash + 1) != std::string::npos) {
      throw quill::util::IllegalArgumentException("Unsupported attribute ident: " + ident);
    }
    return infos.emplace(a.attr, AttrInfo{ident.substr(0, slash), ident.substr(slash + 1), a.schema().value})
        .first->second;
  };

  std::map<std::string, ordered_json, Utf16Less> schema;
  std::map<std::string, ordered_json, Utf16Less> mixins;
  std::map<std::string, ordered_json, Utf16Less> contents;
  for (auto& [typeIdent, group] : groups) {
    ordered_json section = ordered_json::object();
    std::unordered_map<int32_t, std::string> keys;
    std::vector<std::string> mixinIndex;
    for (Attribute a : group.attributes) {
      const AttrInfo& info = attrInfo(a);
      if (info.namespace_ == typeIdent) {
        section[info.name] = info.schema;
        keys[a.attr] = info.name;
        continue;
      }
      if (groups.count(info.namespace_))
        throw quill::util::IllegalArgumentException("Types used as mixin: " + info.namespace_);
      auto& mixin = mixins[info.namespace_];
      if (mixin.is_null()) mixin = ordered_json::object();
      mixin[info.name] = info.schema;
      size_t k = 0;
      while (k < mixinIndex.size() && mixinIndex[k] != info.namespace_) ++k;
      if (k == mixinIndex.size()) mixinIndex.push_back(info.namespace_);
      const std::string memberKey = info.name + "@" + std::to_string(k);
      section[memberKey] = info.namespace_ + "/" + info.name;
      keys[a.attr] = memberKey;
    }
    schema[typeIdent] = std::move(section);

    std::sort(group.entities.begin(), group.entities.end(),
              [](const auto& x, const auto& y) { return utf16Less(x.first, y.first); });
    ordered_json content = ordered_json::object();
    for (const auto& [uid, datoms] : group.entities) {
      ordered_json entity = ordered_json::object();
      std::vector<std::pair<std::string, ordered_json>> pending;
      for (const Datom& d : datoms) {
        const std::string& memberKey = keys.at(d.attr.attr);
        ordered_json value = serializeValue(q, d.attr, d.value);
        if (!d.attr.schema().isMany()) {
          entity[memberKey] = std::move(value);
          continue;
        }
        auto it =
            std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == memberKey; });
        if (it == pending.end()) {
          pending.emplace_back(memberKey, ordered_json::array());
          it = std::prev(pending.end());
        }
        it->second.push_back(std::move(value));
      }
      for (auto& [memberKey, values] : pending) entity[memberKey] = std::move(values);
      // Uids are distinct: append without the ordered map's linear look-up.
      auto& members = content.get_ref<ordered_json::object_t&>();
      static_cast<std::vector<ordered_json::object_t::value_type>&>(members).emplace_back(uid,
                                                                                          std::move(entity));
    }
    contents[typeIdent] = std::move(content);
  }
  for (auto& [ident, section] : mixins) schema[ident] = std::move(section);

  ordered_json document = ordered_json::object();
  document["@schemaVersion"] = kSnapshotSchemaVersion;
  ordered_json schemaSection = ordered_json::object();
  for (auto& [ident, section] : schema) schemaSection[ident] = std::move(section);
  document["@schema"] = std::move(schemaSection);
  for (auto& [ident, content] : contents) document[ident] = std::move(content);
  return document;
}

std::optional<fs::path> SnapshotFileFuncs::moveAside(const fs::path& path) {
  std::error_code code;
  if (!fs::exists(path, code)) return std::nullopt;
  const std::string base = quill::util::Utf8OfPath(path.filename()) + "." + timeStamp();
  fs::path target = path.parent_path() / quill::util::PathOfUtf8(base + ".bad");
  for (int n = 1; fs::exists(target, code); ++n)
    target = path.parent_path() / quill::util::PathOfUtf8(base + "-" + std::to_string(n) + ".bad");
  fs::rename(path, target, code);
  if (code) return std::nullopt;
  return target;
}

std::optional<DurableSnapshot> SnapshotFileFuncs::loadSnapshot(const fs::path& path, const StorageKey& key) {
  std::optional<SnapshotReading> reading;
  try {
    std::error_code code;
    if (!fs::exists(path, code)) return std::nullopt;
    // One read, then one pass over the text in memory.
    reading.emplace(SnapshotReading::parse(readWhole(path), key));
    if (!reading->isObject())
      throw quill::util::IllegalArgumentException("The snapshot is not a JSON object");
  } catch (...) {
    quill::runtime::RethrowCancellation();
    refuse(path, "Failed to read the snapshot " + path.string(), std::current_exception(), false);
    return std::nullopt;
  }

  std::optional<int32_t> version;
  if (const json* member = reading->version()) {
    const auto parsed = SnapshotReading::integerOf(*member);
    if (!parsed) {
      refuse(path, "The snapshot's schema version is not an integer: " + member->dump(), nullptr, false);
      throw quill::util::IllegalArgumentException("Snapshot schema version is not an integer: " +
                                                  member->dump());
    }
    version = parsed;
  }
  if (version != kSnapshotSchemaVersion) {
    refuse(path,
           "Ignoring snapshot with non-matching schema version. Expected 1, got " +
               (version ? std::to_string(*version) : std::string("null")) + ".",
           nullptr, true);
    return std::nullopt;
  }
  try {
    return reading->takeSnapshot();
  } catch (...) {
    quill::runtime::RethrowCancellation();
    refuse(path, "Failed to read the snapshot " + path.string(), std::current_exception(), false);
    return std::nullopt;
  }
}

DurableSnapshot SnapshotFileFuncs::toDurableSnapshot(const nlohmann::json& document, const StorageKey& key) {
  return SnapshotReading::parse(document.dump(), key).takeSnapshot();
}

}  // namespace app::daemon::tendril
