// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A framed box with a title, grouping the controls whose parent it is.

#include "framework/Control.h"

namespace fw {

class GroupBox final : public Control {
public:
    GroupBox();
    std::string_view ClassName() const override { return "GroupBox"; }
    std::string Caption() const;
    bool TakesFocus() const override { return false; }

protected:
    std::span<const std::string_view> OwnSettings() const override;
    void SettingChanged(std::string_view name, const StoredValue& value) override;
    bool HasFont() const override { return true; }
};

} // namespace fw
