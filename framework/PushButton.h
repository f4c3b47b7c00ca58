// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A push button; pressing it fires Action.

#include "framework/Control.h"
#include "framework/Event.h"

namespace fw {

class PushButton final : public Control {
public:
    PushButton();
    std::string_view ClassName() const override { return "PushButton"; }

    std::string Caption() const;
    // Presses the button as a click would.
    void Press();

    Event<PushButton&> Action;

protected:
    std::span<const std::string_view> OwnSettings() const override;
    void SettingChanged(std::string_view name, const StoredValue& value) override;
    bool HasFont() const override { return true; }
};

} // namespace fw
