// Owners for what C libraries hand out.
#pragma once

#include <memory>
#include <utility>

namespace useal {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* resource) const {
        Release(resource);
    }
};

// A pointer with its releasing function: Owned<BIGNUM, BN_clear_free>.
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// A context that lives in place between its init and free functions, as those of Mbed TLS do.
template <class T, auto Init, auto Free>
class OwnedContext {
public:
    OwnedContext() { Init(&m_context); }
    ~OwnedContext() { Free(&m_context); }
    OwnedContext(const OwnedContext&) = delete;
    OwnedContext& operator=(const OwnedContext&) = delete;

    T* get() { return &m_context; }
    const T* get() const { return &m_context; }
    T* operator->() { return &m_context; }
    const T* operator->() const { return &m_context; }

private:
    T m_context;
};

// Runs an action at the end of the scope, unless it was dismissed: the undoing of a step when a later one fails.
template <class Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : m_action(std::move(action)) {}
    ~ScopeExit() {
        if (m_armed)
            m_action();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void Dismiss() { m_armed = false; }

private:
    Action m_action;
    bool m_armed = true;
};

} // namespace useal
