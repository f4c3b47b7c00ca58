// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A canvas. It shows its backdrop picture at its own size from the top-left corner, clipped to
// the canvas; a transparent canvas lets the window show through around it.

#include "framework/Control.h"
#include "framework/EngineTypes.h"

namespace fw {

class Canvas final : public Control {
public:
    Canvas();
    std::string_view ClassName() const override { return "Canvas"; }

    const PicturePtr& Backdrop() const noexcept { return m_backdrop; }
    // Keeps a reference to the picture and shows it; an empty reference leaves no backdrop.
    void SetBackdrop(PicturePtr picture);

protected:
    std::span<const std::string_view> OwnSettings() const override;
    void SettingChanged(std::string_view name, const StoredValue& value) override;

private:
    void paint(cairo_t* cr, double width, double height) const;
    PicturePtr m_backdrop;
};

} // namespace fw
