// The shipped server's BSTRs: the system's allocator.
#include "allocation.h"

namespace orvane::server {

BSTR AllocateBstr(const OLECHAR* text, UINT length) { return SysAllocStringLen(text, length); }

}  // namespace orvane::server
