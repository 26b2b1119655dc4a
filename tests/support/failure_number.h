#pragma once

#include <functional>

#include "common/failure.h"

namespace kovran {

// The number of the failure the action raises; 0 when it raises none.
inline int failureNumber(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return 0;
}

}  // namespace kovran
