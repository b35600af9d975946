// Building blocks for component objects: com::Object<Interface> supplies IUnknown (an atomic
// reference count; the object deletes itself at zero) and the name lookup and type-info parts of
// IDispatch from a member table, leaving Invoke and the interface's own members to the class.
// com::ClassFactory<T> creates T for CoCreateInstance. Header-only, so each library has its own copy.
#pragma once

#include <atomic>
#include <span>

#include "platform/com/dispatch.h"

namespace com {

template <typename Interface>
class Object : public Interface {
public:
    // `iid` is the interface's own identifier; `live`, when given, counts the library's objects
    // for DllCanUnloadNow.
    Object(const IID& iid, std::span<const DispMember> members, std::atomic<long>* live = nullptr)
        : iid_(iid), members_(members), live_(live) {
        if (live_) ++*live_;
    }
    // Virtual here, after every slot of Interface, so the interface's vtable order is untouched.
    virtual ~Object() {
        if (live_) --*live_;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid_) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return FindDispIds(members_, names, count, ids);
    }

private:
    std::atomic<ULONG> refs_{1};
    const IID& iid_;
    std::span<const DispMember> members_;
    std::atomic<long>* live_;
};

// The class object of one creatable class T (default-constructible, born with one reference).
template <typename T>
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(std::atomic<long>* locks = nullptr) : locks_(locks) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: references do not decide its life.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        T* created = new T;
        HRESULT hr = created->QueryInterface(riid, object);
        created->Release();
        return hr;
    }
    HRESULT LockServer(int lock) override {
        if (locks_) lock ? ++*locks_ : --*locks_;
        return S_OK;
    }

private:
    std::atomic<long>* locks_;
};

}  // namespace com
