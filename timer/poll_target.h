// What the poll timer needs of the object it polls. Apart from modTimer.h so
// that the reader object's public header needs nothing more of the timer.
#pragma once

namespace modTimer {

class PollTarget {
 public:
  virtual void PollDevice() = 0;
  virtual void AddRefPollTarget() = 0;
  virtual void ReleasePollTarget() = 0;

 protected:
  ~PollTarget() = default;
};

}  // namespace modTimer
