#pragma once

#include <cstddef>

#include "ai/model.hpp"
#include "foundation/byte_view.hpp"

namespace ai::internal {

/// First eight bytes of an "AVM1" model: the four letters and the version 00 00 00 01.
inline constexpr char kAvmMagic[8] = {'A', 'V', 'M', '1', 0, 0, 0, 1};

/// Reads an "AVM1" model (magic included) into `model`, assigning each header
/// field as it is read and replacing the trees. False when a field or list does
/// not fit in the bytes, a tree is invalid, or there is no tree; `model` is
/// then partly filled.
bool read_avm(av::ByteView bytes, Model& model);

}  // namespace ai::internal
