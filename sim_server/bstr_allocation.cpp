// The test build's BSTRs: the system's allocator, behind the same countdown
// as operator new.
#include "allocation.h"
#include "failing_allocation.h"

namespace OrvaneHID::server {

BSTR AllocateBstr(const OLECHAR* text, UINT length) {
  if (sim_server::AllocationFails()) return nullptr;
  return SysAllocStringLen(text, length);
}

}  // namespace OrvaneHID::server
