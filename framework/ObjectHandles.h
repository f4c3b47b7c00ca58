// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// RAII handles for the toolkit's objects and errors. A GObject handle says at its creation
// whether it adopts the caller's reference (Adopt) or takes one of its own (Retain).

#include "engine/core/Handles.h"

#include <glib-object.h>
#include <memory>
#include <utility>

namespace fw {

template <class T>
class GRef {
public:
    GRef() = default;
    static GRef Adopt(T* object) { return GRef(object); }
    static GRef Retain(T* object) { return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    GRef(GRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    void reset() noexcept
    {
        if (m_object)
            g_object_unref(std::exchange(m_object, nullptr));
    }

private:
    explicit GRef(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

struct GErrorFree { void operator()(GError* e) const noexcept { g_error_free(e); } };

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

} // namespace fw
