// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ScriptedDialogs.h"

#include <gtest/gtest.h>

namespace test {
namespace {

// Plays back a queue of expected dialogs in place of the real ones. Each Show call packs its
// arguments into a record and hands it to answer, which logs it and matches it against the front
// of the script. ScopedDialogs installs such a provider, and at the end of its life reports the
// steps left over and puts the previous provider back.
const char* kind_name(ScriptedDialogs::Kind kind)
{
    switch (kind) {
    case ScriptedDialogs::Kind::Open: return "an open dialog";
    case ScriptedDialogs::Kind::Save: return "a save dialog";
    case ScriptedDialogs::Kind::Message: return "a message";
    }
    return "a dialog";
}

} // namespace

void ScriptedDialogs::VerifyAllShown()
{
    // ADD_FAILURE does not stop the test, so each leftover step gets its own sentence.
    for (const Step& step : m_script)
        ADD_FAILURE() << "The test expected " << kind_name(step.kind) << " that never appeared.";
    // Emptied so that a second call, such as the one in ScopedDialogs' destructor, does not report
    // the same steps again.
    m_script.clear();
}

fw::FolderItemPtr ScriptedDialogs::answer(Kind kind, const Shown& shown)
{
    m_history.push_back(shown);
    // Order matters: only the front step is compared. On a mismatch it stays in the script, where
    // a later dialog may still meet it, and the caller gets the same null as for a cancelled
    // dialog.
    if (m_script.empty() || m_script.front().kind != kind) {
        ADD_FAILURE() << kind_name(kind) << " appeared that the test did not expect"
                      << (kind == Kind::Message ? ": “" + shown.headline + "” " + shown.detail
                                                : " (filter “" + shown.filter_name + "”)")
                      << (m_script.empty() ? "." : std::string(", in place of ") + kind_name(m_script.front().kind) + ".");
        return nullptr;
    }
    // Copied out before pop_front destroys the step that holds it.
    const std::string path = m_script.front().path;
    m_script.pop_front();
    return path.empty() ? nullptr : std::make_shared<fw::FolderItem>(path);
}

fw::FolderItemPtr ScriptedDialogs::ShowOpen(const std::string& filter_name, const std::vector<std::string>& extensions)
{
    return answer(Kind::Open, {Kind::Open, filter_name, extensions, {}, {}, {}, {}});
}

fw::FolderItemPtr ScriptedDialogs::ShowSave(const std::string& filter_name, const std::vector<std::string>& extensions,
                                            const std::string& suggested_name, const std::string& folder)
{
    return answer(Kind::Save, {Kind::Save, filter_name, extensions, suggested_name, folder, {}, {}});
}

void ScriptedDialogs::ShowMessage(const std::string& headline, const std::string& detail)
{
    // A message has no answer, so the null that comes back is dropped.
    answer(Kind::Message, {Kind::Message, {}, {}, {}, {}, headline, detail});
}

ScopedDialogs::ScopedDialogs()
{
    auto dialogs = std::make_unique<ScriptedDialogs>();
    // The plain pointer is kept because ownership moves to Install on the next line.
    m_dialogs = dialogs.get();
    m_previous = fw::Dialogs::Install(std::move(dialogs));
}

ScopedDialogs::~ScopedDialogs()
{
    // Must come before Install, whose returned provider is discarded here; m_dialogs may not be
    // used after that.
    m_dialogs->VerifyAllShown();
    fw::Dialogs::Install(std::move(m_previous));
}

} // namespace test
