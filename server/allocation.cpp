// The shipped server's BSTRs: the system's allocator.
#include "allocation.h"

namespace OrvaneHID::server {

BSTR AllocateBstr(const OLECHAR* text, UINT length) { return SysAllocStringLen(text, length); }

}  // namespace OrvaneHID::server
