// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A radio button. The radio buttons with the same parent form one group, in which at most one is
// selected; unlike a bare GTK group, a group may also have none selected.

#include "framework/Control.h"

namespace fw {

class RadioButton final : public Control {
public:
    RadioButton();
    std::string_view ClassName() const override { return "RadioButton"; }

    std::string Caption() const;
    // True while the radio button is selected.
    bool Value() const;

protected:
    std::span<const std::string_view> OwnSettings() const override;
    void SettingChanged(std::string_view name, const StoredValue& value) override;
    bool HasFont() const override { return true; }
    void Attached() override;

private:
    void join_group();
};

} // namespace fw
