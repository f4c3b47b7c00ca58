// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's one window: it holds the current picture, shows it scaled to fit, and has the
// buttons that open a picture and save it as JPEG at the quality chosen in the quality group.

#include "framework/Canvas.h"
#include "framework/GroupBox.h"
#include "framework/ImageWell.h"
#include "framework/PushButton.h"
#include "framework/RadioButton.h"
#include "framework/Window.h"

#include <memory>

namespace korvantile {

struct ControlRow;
struct OpenRow;

class Window1 : public fw::Window {
public:
    Window1();

    bool IsEventImplemented(std::string_view event_name) const override;
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();

    std::shared_ptr<fw::PushButton> PushButton1() const;
    std::shared_ptr<fw::PushButton> PushButton2() const;
    std::shared_ptr<fw::ImageWell> ImageWell1() const;
    std::shared_ptr<fw::PushButton> PushButton3() const;
    std::shared_ptr<fw::GroupBox> GroupBox1() const;
    std::shared_ptr<fw::RadioButton> RadioButton1() const;
    std::shared_ptr<fw::RadioButton> RadioButton2() const;
    std::shared_ptr<fw::RadioButton> RadioButton3() const;
    std::shared_ptr<fw::RadioButton> RadioButton5() const;
    std::shared_ptr<fw::Canvas> Canvas1() const;
    std::shared_ptr<fw::PushButton> PushButton4() const;

    void PushButton1_Action(fw::PushButton& sender);
    void PushButton2_Action(fw::PushButton& sender);
    void PushButton3_Action(fw::PushButton& sender);
    void PushButton4_Action(fw::PushButton& sender);
    void Event_Paint(fw::Graphics& g, const std::vector<fw::Rect>& areas) override;

    // The current picture: empty until a picture has been opened.
    fw::PicturePtr P;

private:
    void create_control(const ControlRow& row);
    void open_picture(const OpenRow& row);
    template <class T>
    std::shared_ptr<T> control(const char* name, const char* class_name) const;

    // The folder of the picture opened last, where the save dialog starts.
    std::string m_picture_folder;
};

} // namespace korvantile

// The window's implicit instance: the open Window1, made and built when there is none.
std::shared_ptr<korvantile::Window1> Window1();
