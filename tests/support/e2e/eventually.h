#pragma once

#include <chrono>
#include <thread>

#include "child_process.h"

namespace kovran::e2e {

// Whether condition() comes true within the end-to-end tests' bound, looked at every 5 ms.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kovran::e2e
