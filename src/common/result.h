#pragma once
// The result convention of every layer: a value or that layer's error, never an exception across a
// module boundary. Each layer's error is a closed enum of kinds with exact messages (see error.h).
#include <tl/expected.hpp>

namespace zav {

template <typename T, typename E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace zav
