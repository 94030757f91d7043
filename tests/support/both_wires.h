// Both wire formats as gtest type parameters, named in test output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "message/wire_format.h"

namespace natprobe::testing {

using BothWires = ::testing::Types<ClassicWire, ExtendedWire>;

// TYPED_TEST_SUITE(Suite, BothWires, WireNames) shows "classic" and "extended".
struct WireNames {
  template <class Wire>
  static std::string GetName(int) {
    return std::is_same_v<Wire, ClassicWire> ? "classic" : "extended";
  }
};

}  // namespace natprobe::testing
