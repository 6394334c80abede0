// One enumerator template for both kinds: a counted COM object over a copy
// of the items, each item holding a reference while the enumerator lives.
// Like the reader object it lists, it belongs to the thread that made it: a
// call from another answers RPC_E_WRONG_THREAD (IUnknown's members excepted).
#include "enumerator.h"

#include <new>

#include "com_object.h"
#include "platform/trace.h"

namespace OrvaneHID::server {
namespace {

// The traits tell the template which interface to implement, what one item is, and how a reference
// to an item is taken and given back. Here the item is itself the counted pointer.
struct PointTraits {
  using Interface = IEnumConnectionPoints;
  using Item = IConnectionPoint*;
  static const IID& Iid() { return IID_IEnumConnectionPoints; }
  static void Hold(Item item) { item->AddRef(); }
  static void Drop(Item item) { item->Release(); }
};

struct ConnectionTraits {
  using Interface = IEnumConnections;
  using Item = CONNECTDATA;
  static const IID& Iid() { return IID_IEnumConnections; }
  // Of the two fields only pUnk is counted; the cookie is a plain number copied along with it.
  static void Hold(const Item& item) { item.pUnk->AddRef(); }
  static void Drop(const Item& item) { item.pUnk->Release(); }
};

template <typename Traits>
class Enumerator final : public CountedObject<typename Traits::Interface> {
 public:
  using Item = typename Traits::Item;

  Enumerator(const std::vector<Item>& items, std::size_t position)
      : CountedObject<typename Traits::Interface>(Traits::Iid()),
        items_(items),
        position_(position) {
    // Copying the vector copies bare pointers, so the references are taken here, one per item, and
    // the destructor drops the same ones. If the copy throws, this body has not run and nothing is
    // left held.
    for (const Item& item : items_) Traits::Hold(item);
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++];
      Traits::Hold(out[n]);
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
    const std::size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(typename Traits::Interface** out) override {
    if (!OnOwnThread()) return RPC_E_WRONG_THREAD;
    if (!out) return E_POINTER;
    *out = New(items_, position_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Null when memory runs out.
  static Enumerator* New(const std::vector<Item>& items, std::size_t position) {
    // Covers both the allocation and the vector copy in the constructor, so no exception reaches
    // the client through Clone.
    try {
      return new Enumerator(items, position);
    } catch (...) {
      platform::trace::Caught("Enumerator::New", "the enumerator; the client gets E_OUTOFMEMORY");
      return nullptr;
    }
  }

 private:
  ~Enumerator() override {
    for (const Item& item : items_) Traits::Drop(item);
  }

  bool OnOwnThread() const { return GetCurrentThreadId() == thread_; }

  std::vector<Item> items_;
  std::size_t position_;
  const DWORD thread_ = GetCurrentThreadId();
};

}  // namespace

IEnumConnectionPoints* NewConnectionPointsEnumerator(const std::vector<IConnectionPoint*>& items) {
  return Enumerator<PointTraits>::New(items, 0);
}

IEnumConnections* NewConnectionsEnumerator(const std::vector<CONNECTDATA>& items) {
  return Enumerator<ConnectionTraits>::New(items, 0);
}

}  // namespace OrvaneHID::server
