// Enumerators over snapshots: the object's connection points and a
// connection point's connections.
#pragma once

// clang-format off
#include <windows.h>
#include <ocidl.h>
// clang-format on

#include <vector>

namespace OrvaneHID::server {

// Each holds a reference to every item it lists; the caller owns the result.
IEnumConnectionPoints* NewConnectionPointsEnumerator(const std::vector<IConnectionPoint*>& items);
IEnumConnections* NewConnectionsEnumerator(const std::vector<CONNECTDATA>& items);

}  // namespace OrvaneHID::server
