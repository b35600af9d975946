// com::Ptr<T>: holds one reference to an interface and releases it when destroyed.
#pragma once

#include <utility>

#include "platform/com/interfaces.h"

namespace com {

template <typename T>
class Ptr {
public:
    Ptr() = default;
    // Takes a new reference (AddRef).
    explicit Ptr(T* object) : p_(object) {
        if (p_) p_->AddRef();
    }
    // Takes over a reference the caller already holds.
    static Ptr Adopt(T* object) {
        Ptr ptr;
        ptr.p_ = object;
        return ptr;
    }
    Ptr(const Ptr& other) : Ptr(other.p_) {}
    Ptr(Ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ptr() { Reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    // For an out parameter: releases the current reference first.
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }

private:
    T* p_ = nullptr;
};

}  // namespace com
