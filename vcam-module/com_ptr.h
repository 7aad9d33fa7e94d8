// ComPtr<T>: one owned reference to an object of the module's ABI (released with the holder).
// Move-only; any thread, one owner.
#pragma once

#include <utility>

namespace brenic::vcam::module {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* adopted) : p_(adopted) {}
  static ComPtr Share(T* p) {
    if (p) p->AddRef();
    return ComPtr(p);
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }

  void Reset(T* adopted = nullptr) {
    if (T* old = std::exchange(p_, adopted)) old->Release();
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace brenic::vcam::module
