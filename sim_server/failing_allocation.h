// Allocation failures on demand, for tests of the paths that run out of
// memory. Linking this replaces operator new for the whole module.
#pragma once

namespace sim_server {

// Makes the `n`-th allocation from now fail, once (operator new throws, a
// nothrow new or a BSTR allocation gives null); 0 or less disarms.
void FailAllocation(long n);

// Counts one allocation; true when it is the one to fail.
bool AllocationFails();

}  // namespace sim_server
