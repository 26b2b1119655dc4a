#pragma once

#include "serial/local/device_facts.h"

namespace kovran {

// Node permissions by stat and access, lock holders from the proc file system's lock table.
class PosixDeviceFacts final : public DeviceFacts {
 public:
  explicit PosixDeviceFacts(Text procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  NodeFacts node(const Text& path) override;
  std::optional<LockHolder> lockHolder(const Text& path) override;
  Text commandOf(int pid) override;
  Text userName() override;

 private:
  Text procRoot_;
};

}  // namespace kovran
