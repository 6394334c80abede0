// What the poll timer needs of its target: the poll, and a counted reference
// that the timer holds while the target is set (modTimer.h).
#pragma once

namespace OrvaneHID::modTimer {

class PollTarget {
 public:
  virtual void PollDevice() = 0;
  virtual void AddRefPollTarget() = 0;
  virtual void ReleasePollTarget() = 0;

 protected:
  ~PollTarget() = default;
};

}  // namespace OrvaneHID::modTimer
