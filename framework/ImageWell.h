// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An image well: a control that holds a picture and, while visible, shows it scaled to fit.

#include "framework/Control.h"
#include "framework/EngineTypes.h"

namespace fw {

class ImageWell final : public Control {
public:
    ImageWell();
    std::string_view ClassName() const override { return "ImageWell"; }

    const PicturePtr& Image() const noexcept { return m_image; }
    void SetImage(PicturePtr picture);

private:
    void paint(cairo_t* cr, double width, double height) const;
    PicturePtr m_image;
};

} // namespace fw
