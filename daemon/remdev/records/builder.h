#pragma once
// Builders of the records that the daemon sends: a record's fields, set one by one by a block, then
// checked. Fields without a default (QUILL_RECORD_DEFAULTS) are required and start unset: building with
// one unset fails with "lateinit property <name> has not been initialized", or for a number or a flag
// "Property <name> should be initialized before get.", as the daemon's other builders do.
//
//   auto rejected = DeploymentCommandRejectedFuncs::DeploymentCommandRejected(
//       [](auto& b) { b.set(&DeploymentCommandRejected::reason, "busy"); });

#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <bitset>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace app::daemon::endpoints::remDev::shared::model {

// `build` found a required property unset.
QUILL_DECLARE_ERROR(UninitializedPropertyException, quill::util::IllegalStateException);

template <class T>
class RecordBuilder {
  using Members = boost::describe::describe_members<T, boost::describe::mod_any_access>;
  static_assert(boost::mp11::mp_size<Members>::value <= 32, "a builder tracks up to 32 properties");

 public:
  // Sets one property; the last value set counts.
  template <class F, class V>
  RecordBuilder& set(F T::*field, V&& value) {
    record_.*field = std::forward<V>(value);
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(m.pointer)>, F T::*>) {
        if (m.pointer == field) set_.set(index);
      }
      ++index;
    });
    return *this;
  }

  // The record, once every required property is set; fails naming the first unset one.
  T build() const {
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      using F = std::remove_cvref_t<decltype(record_.*m.pointer)>;
      if (!quill::records::HasDefault<T>(m.name) && !set_.test(index)) {
        // A number or a flag reports itself as read before it was set.
        if constexpr (std::is_arithmetic_v<F>) {
          throw UninitializedPropertyException(std::string("Property ") + m.name + " should be initialized before get.");
        } else {
          throw UninitializedPropertyException(std::string("lateinit property ") + m.name + " has not been initialized");
        }
      }
      ++index;
    });
    return record_;
  }

 private:
  T record_{};
  std::bitset<32> set_;
};

template <class T>
using BuilderBlock = std::function<void(RecordBuilder<T>&)>;

template <class T>
T BuildRecord(const BuilderBlock<T>& block) {
  RecordBuilder<T> builder;
  block(builder);
  return builder.build();
}

}  // namespace app::daemon::endpoints::remDev::shared::model

// After a record of the namespace above: its group of builder functions, `NameFuncs::Name(block)`.
#define REMDEV_BUILDER_FUNCS(Name)                                                                              \
  struct Name##Funcs {                                                                                           \
    static ::app::daemon::endpoints::remDev::shared::model::Name Name(                                           \
        const ::app::daemon::endpoints::remDev::shared::model::BuilderBlock<                                     \
            ::app::daemon::endpoints::remDev::shared::model::Name>& block) {                                     \
      return ::app::daemon::endpoints::remDev::shared::model::BuildRecord(block);                               \
    }                                                                                                            \
  };
