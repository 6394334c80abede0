// What the server knows about itself: its module, its live objects and the
// locks clients hold on it.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <new>
#include <string>

#include "platform/trace.h"

namespace OrvaneHID::server {

HMODULE Module();
// The full path of the server's own file.
std::wstring ModulePath();

// The type library embedded in the server (resource 1), not through the
// registry, so it also serves an unregistered server.
HRESULT LoadServerTypeLib(ITypeLib** out);

// Every COM object the server hands out counts itself while it lives.
void ObjectCreated();
void ObjectDestroyed();
// IClassFactory::LockServer.
void Lock(bool lock);
bool CanUnload();

// Runs a member body and turns a failure that escapes it into an automation
// error: clients see a failing HRESULT, never an exception. The failure is
// traced under the member's name, since the HRESULT cannot say what it was.
template <typename Body>
HRESULT Guarded(const char* procedure, const Body& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    platform::trace::Caught(procedure, "the rest of the call; the client gets E_OUTOFMEMORY");
    return E_OUTOFMEMORY;
  } catch (...) {
    platform::trace::Caught(procedure, "the rest of the call; the client gets E_UNEXPECTED");
    return E_UNEXPECTED;
  }
}

}  // namespace OrvaneHID::server
