#pragma once
// Messages built the way a module would build them, for the IPC tests.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "core/runtime/process/ipc.hpp"
#include "support/bytes_of.hpp"

namespace kyr::core::process::testing {

using kyr::test::bytes_of;

template <class S, class Fill>
Bytes message(Fill&& fill) {
  capnp::MallocMessageBuilder builder;
  fill(builder.initRoot<S>());
  const auto words = capnp::messageToFlatArray(builder);
  return Bytes(words.asBytes().begin(), words.asBytes().end());
}

}  // namespace kyr::core::process::testing
