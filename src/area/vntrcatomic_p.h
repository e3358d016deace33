// Atomic access to words of the shared area and of process-wide state. Switches and
// setting copies use relaxed loads and stores; publishing uses release stores and the
// readers that depend on them acquire loads.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include <atomic>

namespace VnAtomic {

template <class T> inline T load(T& word)
{
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <class T> inline T loadAcquire(T& word)
{
    return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}
template <class T, class V> inline void store(T& word, V value)
{
    std::atomic_ref<T>(word).store(T(value), std::memory_order_relaxed);
}
template <class T, class V> inline void storeRelease(T& word, V value)
{
    std::atomic_ref<T>(word).store(T(value), std::memory_order_release);
}
// Returns the new value.
template <class T, class V> inline T add(T& word, V delta)
{
    return std::atomic_ref<T>(word).fetch_add(T(delta), std::memory_order_acq_rel) + T(delta);
}
template <class T, class V> inline void orBits(T& word, V bits)
{
    std::atomic_ref<T>(word).fetch_or(T(bits), std::memory_order_relaxed);
}
template <class T, class V> inline void andBits(T& word, V bits)
{
    std::atomic_ref<T>(word).fetch_and(T(bits), std::memory_order_relaxed);
}

} // namespace VnAtomic
