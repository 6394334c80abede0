// Owners for what the COM layer acquires: interface references (type
// information included), BSTRs and registry keys. Each releases what it holds
// when it goes out of scope, so no early return or exception leaks one.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <utility>

namespace OrvaneHID::server {

// One counted interface reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a new reference of its own.
  static ComPtr Share(T* p) {
    if (p) p->AddRef();
    return ComPtr(p);
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ~ComPtr() { Reset(); }

  // For a call that hands out a reference; drops the one held before.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the reference to the caller, e.g. into an out-parameter.
  T* Detach() { return std::exchange(p_, nullptr); }
  // A new reference for an out-parameter; this one keeps its own.
  T* Copy() const {
    if (p_) p_->AddRef();
    return p_;
  }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  explicit ComPtr(T* p) : p_(p) {}  // adopts
  T* p_ = nullptr;
};

// One BSTR.
class UniqueBstr {
 public:
  UniqueBstr() = default;
  explicit UniqueBstr(BSTR b) : b_(b) {}  // adopts
  UniqueBstr(UniqueBstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  UniqueBstr& operator=(UniqueBstr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  UniqueBstr(const UniqueBstr&) = delete;
  UniqueBstr& operator=(const UniqueBstr&) = delete;
  ~UniqueBstr() { SysFreeString(b_); }

  BSTR Get() const { return b_; }
  BSTR Detach() { return std::exchange(b_, nullptr); }

 private:
  BSTR b_ = nullptr;
};

// One open registry key.
class UniqueHkey {
 public:
  UniqueHkey() = default;
  UniqueHkey(const UniqueHkey&) = delete;
  UniqueHkey& operator=(const UniqueHkey&) = delete;
  ~UniqueHkey() {
    if (key_) RegCloseKey(key_);
  }

  HKEY* Out() {
    if (key_) RegCloseKey(std::exchange(key_, nullptr));
    return &key_;
  }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace OrvaneHID::server
