#pragma once
// The builders of the records the /ssh area sends, and their factory functions: a fresh builder,
// filled by a block, then built. Each property of a required field starts unset and fails the build
// while it is: a text, record or family value with UnsetPropertyException "lateinit property <name>
// has not been initialized", a boolean or integer with IllegalStateException "Property <name> should
// be initialized before get.". Nothing else is checked.
//
//   auto error = GenericSshErrorFuncs::GenericSshError([](GenericSshError::Builder& b) { b.message = "no route"; });

#include "daemon/endpoints/ssh/model.h"
#include "kernel/base/errors.h"

#include <functional>
#include <optional>
#include <string>

namespace app::daemon::endpoints::ssh::model {

QUILL_DECLARE_ERROR(UnsetPropertyException, quill::util::Error);

namespace detail {

template <class T>
T reference(const std::optional<T>& property, const char* name) {
  if (!property) throw UnsetPropertyException(std::string("lateinit property ") + name + " has not been initialized");
  return *property;
}

template <class T>
T primitive(const std::optional<T>& property, const char* name) {
  if (!property) throw quill::util::IllegalStateException(std::string("Property ") + name + " should be initialized before get.");
  return *property;
}

}  // namespace detail

struct ConnectSuccess::Builder {
  std::optional<std::string> connectionHandle;
  ConnectSuccess build() const { return {detail::reference(connectionHandle, "connectionHandle")}; }
};

struct ConnectError::Builder {
  std::optional<SshError> error;
  ConnectError build() const { return {detail::reference(error, "error")}; }
};

struct PortRange::Builder {
  std::optional<int32_t> start;
  std::optional<int32_t> end;
  PortRange build() const { return {detail::primitive(start, "start"), detail::primitive(end, "end")}; }
};

struct ExecuteCommandSuccess::Builder {
  std::optional<std::string> processId;
  std::optional<std::string> stdinStdoutSocketPath;
  std::optional<std::string> stderrSocketPath;
  std::optional<int32_t> dynamicProxyPort;  // nullable: may stay unset
  ExecuteCommandSuccess build() const {
    auto id = detail::reference(processId, "processId");
    auto inOut = detail::reference(stdinStdoutSocketPath, "stdinStdoutSocketPath");
    auto err = detail::reference(stderrSocketPath, "stderrSocketPath");
    return {std::move(id), std::move(inOut), std::move(err), dynamicProxyPort};
  }
};

struct ExecuteCommandError::Builder {
  std::optional<SshError> error;
  ExecuteCommandError build() const { return {detail::reference(error, "error")}; }
};

struct CloseInputResponse::Builder {
  std::optional<bool> success;
  CloseInputResponse build() const { return {detail::primitive(success, "success")}; }
};

struct TerminateCommandResponse::Builder {
  std::optional<bool> success;
  TerminateCommandResponse build() const { return {detail::primitive(success, "success")}; }
};

struct SetCommandKeepAliveResponse::Builder {
  std::optional<bool> success;
  SetCommandKeepAliveResponse build() const { return {detail::primitive(success, "success")}; }
};

struct GenericSshError::Builder {
  std::optional<std::string> message;
  GenericSshError build() const { return {detail::reference(message, "message")}; }
};

struct SshConfigDumpError::Builder {
  std::optional<std::string> message;
  SshConfigDumpError build() const { return {detail::reference(message, "message")}; }
};

struct SshDynamicPortForwardingError::Builder {
  std::optional<std::string> message;
  std::optional<PortRange> portRange;
  SshDynamicPortForwardingError build() const {
    auto text = detail::reference(message, "message");
    return {std::move(text), detail::reference(portRange, "portRange")};
  }
};

struct SshExecutableError::Builder {
  std::optional<std::string> message;
  std::optional<std::string> path;
  SshExecutableError build() const {
    auto text = detail::reference(message, "message");
    return {std::move(text), detail::reference(path, "path")};
  }
};

struct SshExecutableMissingError::Builder {
  std::optional<std::string> message;
  SshExecutableMissingError build() const { return {detail::reference(message, "message")}; }
};

// One facade per record, its factory function named like the record.
#define VELMORA_SSH_FACTORY(Record)                                                        \
  struct Record##Funcs {                                                                   \
    static model::Record Record(const std::function<void(model::Record::Builder&)>& block) { \
      model::Record::Builder builder;                                                      \
      block(builder);                                                                      \
      return builder.build();                                                              \
    }                                                                                      \
  };
VELMORA_SSH_FACTORY(ConnectSuccess)
VELMORA_SSH_FACTORY(ConnectError)
VELMORA_SSH_FACTORY(PortRange)
VELMORA_SSH_FACTORY(ExecuteCommandSuccess)
VELMORA_SSH_FACTORY(ExecuteCommandError)
VELMORA_SSH_FACTORY(CloseInputResponse)
VELMORA_SSH_FACTORY(TerminateCommandResponse)
VELMORA_SSH_FACTORY(SetCommandKeepAliveResponse)
VELMORA_SSH_FACTORY(GenericSshError)
VELMORA_SSH_FACTORY(SshConfigDumpError)
VELMORA_SSH_FACTORY(SshDynamicPortForwardingError)
VELMORA_SSH_FACTORY(SshExecutableError)
VELMORA_SSH_FACTORY(SshExecutableMissingError)
#undef VELMORA_SSH_FACTORY

}  // namespace app::daemon::endpoints::ssh::model
