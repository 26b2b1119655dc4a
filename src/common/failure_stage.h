#pragma once

namespace kovran {

// Which handler applies to a failure; set only by the transfer, never back to None.
enum class FailureStage { None, OpenCheck, Transfer };

}  // namespace kovran

namespace kovran {

// Who holds the current stage; the transfer sets it, the error trap reads it.
class StageKeeper {
 public:
  virtual void enterStage(FailureStage stage) = 0;

 protected:
  ~StageKeeper() = default;
};

}  // namespace kovran
