#pragma once

#include "serial/local/device_facts.h"

namespace kovran {

// Node permissions by stat and access, lock holders from the proc file system's lock table.
class PosixDeviceFacts final : public DeviceFacts {
 public:
  explicit PosixDeviceFacts(Text procRoot = "/proc", Text lockFolder = "/run/lock",
                            Text ttyClass = "/sys/class/tty")
      : procRoot_(std::move(procRoot)),
        lockFolder_(std::move(lockFolder)),
        ttyClass_(std::move(ttyClass)) {}

  NodeFacts node(const Text& path) override;
  std::optional<LockHolder> lockHolder(const Text& path) override;
  Text commandOf(int pid) override;
  Text userName() override;
  DeviceRefusal refusal(const Text& path) override;
  std::optional<LockHolder> portHolder(const Text& path) override;

 private:
  std::optional<LockHolder> nameLockOwner(const Text& path);

  Text procRoot_;
  Text lockFolder_;
  Text ttyClass_;
};

}  // namespace kovran
