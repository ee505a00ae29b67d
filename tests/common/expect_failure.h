// SPDX-License-Identifier: MIT
// expectFailure: the check of a failure's kind and exact message. Used by the unit tests of
// the modules that raise failures.

#pragma once

#include "failure/failure.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace testing_support {

// Runs `call` and checks that it raises a failure of type Kind with exactly `message`, and
// with the source name `source` when one is given. Kind is caught as it is, so a family
// (failure::Exception, failure::Throwable) takes any of its kinds: the kind name that the
// report prints is returned for tables that name it, empty when nothing was raised.
template <class Kind, class Call>
std::string expectFailure(const Call& call, std::string_view message,
                          std::string_view source = {}) {
  static_assert(std::is_base_of_v<failure::Throwable, Kind>, "Kind is one of our failures");
  try {
    call();
  } catch (const failure::Throwable& e) {
    EXPECT_NE(dynamic_cast<const Kind*>(&e), nullptr) << "raised " << e.kind();
    EXPECT_EQ(e.message(), message);
    if (!source.empty()) {
      EXPECT_EQ(e.source(), source);
    }
    return std::string(e.kind());
  }
  ADD_FAILURE() << "no failure raised";
  return {};
}

} // namespace testing_support
