// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A stand-in for the framework's dialogs that answers them from a script. A dialog the script
// does not expect, or an expected one that never appears, fails the test with a sentence.

#include "framework/Dialogs.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace test {

class ScriptedDialogs final : public fw::DialogProvider {
public:
    enum class Kind { Open, Save, Message };

    struct Shown {
        Kind kind;
        std::string filter_name;               // open and save dialogs
        std::vector<std::string> extensions;    // open and save dialogs
        std::string suggested_name;             // save dialogs
        std::string folder;                     // save dialogs: where it starts
        std::string headline, detail;           // messages
    };

    // Answers the next open or save dialog with the path, or cancels it when the path is empty.
    void ExpectOpen(std::string path) { m_script.push_back({Kind::Open, std::move(path)}); }
    void ExpectSave(std::string path) { m_script.push_back({Kind::Save, std::move(path)}); }
    void ExpectMessage() { m_script.push_back({Kind::Message, {}}); }

    // Every dialog shown so far, in order.
    const std::vector<Shown>& History() const { return m_history; }
    // Fails the test for every expected dialog that has not appeared, and forgets them.
    void VerifyAllShown();

    fw::FolderItemPtr ShowOpen(const std::string& filter_name, const std::vector<std::string>& extensions) override;
    fw::FolderItemPtr ShowSave(const std::string& filter_name, const std::vector<std::string>& extensions,
                               const std::string& suggested_name, const std::string& folder) override;
    void ShowMessage(const std::string& headline, const std::string& detail) override;

private:
    struct Step {
        Kind kind;
        std::string path;
    };
    fw::FolderItemPtr answer(Kind kind, const Shown& shown);

    std::deque<Step> m_script;
    std::vector<Shown> m_history;
};

// Puts a scripted stand-in in place of the real dialogs for the life of the object.
class ScopedDialogs {
public:
    ScopedDialogs();
    ~ScopedDialogs();
    ScriptedDialogs* operator->() { return m_dialogs; }
    ScriptedDialogs& operator*() { return *m_dialogs; }

private:
    ScriptedDialogs* m_dialogs;
    std::unique_ptr<fw::DialogProvider> m_previous;
};

} // namespace test
