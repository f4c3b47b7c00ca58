// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Settings of windows and controls, given by name so that a program can keep them in tables.

#include "framework/EngineTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace fw {

// A 32-bit colour value: 0x00RRGGBB.
struct Colour {
    std::uint32_t Value = 0;
    constexpr bool operator==(const Colour&) const = default;
};

// "None", for settings such as a control's index when it belongs to no control array.
struct None {
    constexpr bool operator==(const None&) const = default;
};

// A value as a table gives it; text stays a view of the table's literal.
using SettingValue = std::variant<None, bool, std::int64_t, std::string_view, Colour>;
// A value as a window or control keeps it.
using StoredValue = std::variant<None, bool, std::int64_t, std::string, Colour>;

struct Setting {
    std::string_view Name;
    SettingValue Value;
};

inline StoredValue ToStored(const SettingValue& value)
{
    return std::visit(
        [](const auto& v) -> StoredValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>)
                return std::string(v);
            else
                return v;
        },
        value);
}

// The value of a setting as the type its name requires; throws fw::Error for another type.
template <class T>
const T& SettingAs(const StoredValue& value, std::string_view name)
{
    if (auto* typed = std::get_if<T>(&value))
        return *typed;
    throw Error(engine::Tr("The program gave a setting a value of the wrong kind."),
                engine::Format(engine::Tr("The setting “{0}” cannot take that value."), {name}));
}

[[noreturn]] inline void ThrowUnknownSetting(std::string_view owner, std::string_view name)
{
    throw Error(engine::Tr("The program used a setting that does not exist."),
                engine::Format(engine::Tr("A {0} has no setting named “{1}”."), {owner, name}));
}

} // namespace fw
