#include "platform/condition_lock.h"

namespace platform {

void ConditionLock::wait() {
  // The caller holds m_mutex; the unique_lock borrows it for the wait and hands it back held.
  std::unique_lock held(m_mutex, std::adopt_lock);
  m_condition.wait(held);
  held.release();
}

bool ConditionLock::waitUntil(Deadline deadline) {
  std::unique_lock held(m_mutex, std::adopt_lock);
  const auto status = m_condition.wait_until(held, deadline);
  held.release();
  return status == std::cv_status::no_timeout;
}

}  // namespace platform
