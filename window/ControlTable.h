// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's settings and controls, as data. Window1 walks these tables; nothing else
// describes the window.

#include "framework/Setting.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace korvantile {

using fw::Colour;
using fw::None;
using fw::Setting;

// Applied to the window one by one, in this order.
inline constexpr std::array kWindowSettings{
    Setting{"Width", std::int64_t{1000}},
    Setting{"Height", std::int64_t{600}},
    Setting{"MinimumWidth", std::int64_t{64}},
    Setting{"MinimumHeight", std::int64_t{64}},
    Setting{"MaximumWidth", std::int64_t{32000}},
    Setting{"MaximumHeight", std::int64_t{32000}},
    Setting{"Type", std::int64_t{0}}, // a document window
    Setting{"Title", std::string_view{"Korvantile"}},
    Setting{"HasCloseButton", true},
    Setting{"HasMaximizeButton", false},
    Setting{"HasMinimizeButton", true},
    Setting{"HasFullScreenButton", false},
    Setting{"Resizeable", false},
    Setting{"Composite", false},
    Setting{"MacProcID", std::int64_t{0}},
    Setting{"FullScreen", false},
    Setting{"DefaultLocation", std::int64_t{2}}, // centred on the main screen
    Setting{"Visible", true},
    Setting{"HasBackgroundColor", false},
    Setting{"BackgroundColor", Colour{0x00FFFFFF}},
    Setting{"MenuBarVisible", true},
};

struct ControlRow {
    std::string_view Name;
    std::string_view Class;
    std::int64_t Left, Top, Width, Height;
    std::string_view Caption; // empty: the control has no caption
    std::int64_t TabIndex;
    std::string_view Parent; // empty: the window
};

// In the order of creation. Positions are in the window's content area, also for the radio
// buttons inside the group box.
inline constexpr std::array kControls{
    ControlRow{"PushButton1", "PushButton", 831, 172, 130, 34, "Open .BMP", 0, ""},
    ControlRow{"PushButton2", "PushButton", 831, 484, 130, 34, "Save as .JPG", 1, ""},
    ControlRow{"ImageWell1", "ImageWell", 20, 20, 46, 37, "", 2, ""},
    ControlRow{"PushButton3", "PushButton", 831, 218, 130, 34, "Open .PNG", 3, ""},
    ControlRow{"GroupBox1", "GroupBox", 799, 342, 182, 130, "JPG Image Quality", 5, ""},
    ControlRow{"RadioButton1", "RadioButton", 819, 358, 178, 30, "QualityMaximum", 0, "GroupBox1"},
    ControlRow{"RadioButton2", "RadioButton", 819, 387, 135, 22, "QualityHigh", 1, "GroupBox1"},
    ControlRow{"RadioButton3", "RadioButton", 819, 411, 151, 22, "QualityMedium\t", 2, "GroupBox1"},
    ControlRow{"RadioButton5", "RadioButton", 819, 437, 124, 22, "QualityLow", 3, "GroupBox1"},
    ControlRow{"Canvas1", "Canvas", 833, 20, 140, 140, "", 8, ""},
    ControlRow{"PushButton4", "PushButton", 831, 264, 130, 34, "Open .TIFF", 9, ""},
};

// Every control gets these, except where kExceptions says otherwise.
inline constexpr std::array kSharedSettings{
    Setting{"Index", None{}},
    Setting{"LockLeft", true},
    Setting{"LockTop", true},
    Setting{"LockRight", false},
    Setting{"LockBottom", false},
    Setting{"TabPanelIndex", std::int64_t{0}},
    Setting{"TabStop", true},
    Setting{"AllowAutoDeactivate", true},
    Setting{"Enabled", true},
    Setting{"Visible", true},
    Setting{"Transparent", false},
    Setting{"Tooltip", std::string_view{}},
};

struct SettingException {
    std::string_view Control;
    Setting Replacement;
};

inline constexpr std::array kExceptions{
    SettingException{"GroupBox1", {"LockRight", true}},
    SettingException{"GroupBox1", {"LockBottom", true}},
    SettingException{"ImageWell1", {"Visible", false}},
    SettingException{"Canvas1", {"Transparent", true}},
    SettingException{"PushButton3", {"MacButtonStyle", std::int64_t{1}}},
};

// The settings of one kind of control, after the shared ones.
inline constexpr std::array kFontSettings{
    Setting{"FontName", std::string_view{"System"}},
    Setting{"FontSize", std::int64_t{0}},
    Setting{"FontUnit", std::int64_t{0}},
    Setting{"Bold", false},
    Setting{"Italic", false},
    Setting{"Underline", false},
};
inline constexpr std::array kPushButtonSettings{
    Setting{"Cancel", false},
    Setting{"Default", false},
    Setting{"MacButtonStyle", std::int64_t{0}},
};
inline constexpr std::array kRadioButtonSettings{
    Setting{"Value", false}, // no quality is selected when the window opens
};
inline constexpr std::array kCanvasSettings{
    Setting{"AllowFocusRing", true},
    Setting{"AllowFocus", false},
    Setting{"AllowTabs", false},
    Setting{"DoubleBuffer", false},
    Setting{"Transparent", true},
};

// What a screen reader announces for controls that show no caption of their own.
struct AccessibleName {
    std::string_view Control;
    std::string_view Name;
};
inline constexpr std::array kAccessibleNames{
    AccessibleName{"Canvas1", "Korvantile"}, // the logo
};

// The class of the control of this name, or nothing when the window has no such control.
constexpr std::string_view ClassOf(std::string_view name)
{
    for (const ControlRow& row : kControls)
        if (row.Name == name)
            return row.Class;
    return {};
}

// A control's name where the program refers to one, checked as the program compiles: a name the
// table does not give to a control of that class stops the build.
consteval const char* ControlNamed(const char* name, std::string_view class_name)
{
    if (ClassOf(name) != class_name)
        throw "the control table has no control of this name and class";
    return name;
}

static_assert(kControls.size() == 11, "the window has eleven controls");
static_assert(std::ranges::all_of(kControls, [](const ControlRow& row) {
                  return std::ranges::count(kControls, row.Name, &ControlRow::Name) == 1;
              }),
              "every control has a name of its own");
static_assert(std::ranges::all_of(kControls, [](const ControlRow& row) {
                  return row.Parent.empty() || ClassOf(row.Parent) == "GroupBox";
              }),
              "a control inside another sits in a group box");
static_assert(std::ranges::all_of(kExceptions, [](const SettingException& e) { return !ClassOf(e.Control).empty(); }),
              "every setting exception names a control");
static_assert(std::ranges::all_of(kAccessibleNames, [](const AccessibleName& a) { return !ClassOf(a.Control).empty(); }),
              "every spoken name belongs to a control");

} // namespace korvantile
