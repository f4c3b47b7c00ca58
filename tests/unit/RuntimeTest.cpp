// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up when something goes wrong: the error is reported once, no window opens, the event loop
// does not run, and the process exits with a non-zero status.

#include "app/App.h"
#include "app/Startup.h"
#include "engine/core/Error.h"
#include "framework/Runtime.h"
#include "framework/Window.h"
#include "tests/support/ScriptedDialogs.h"

#include <gtest/gtest.h>

namespace {

// The runtime and the application registration are static state shared by the whole process, so
// both are reset before and after each test; otherwise an error or object left by one test would
// change the next.
class StartupFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        fw::Runtime::Reset();
        fw::Application::ResetForTesting();
    }
    void TearDown() override
    {
        fw::Runtime::Reset();
        fw::Application::ResetForTesting();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it outlives both
    // resets.
    test::ScopedDialogs dialogs;
};

TEST_F(StartupFailure, ErrorInEarlyStartupIsReportedOnceAndNoWindowOpens)
{
    // A second application object cannot be registered, so making the program's own one fails.
    auto earlier = std::make_shared<fw::Application>();
    fw::Application::Register(earlier);
    dialogs->ExpectMessage();

    // The failure does not escape as an exception: Run returns, and the checks below read what it
    // left behind.
    fw::Runtime::Run(_Main);

    ASSERT_EQ(dialogs->History().size(), 1u);
    EXPECT_EQ(dialogs->History()[0].headline, "Could not start the program.");
    EXPECT_EQ(dialogs->History()[0].detail, "An application object is registered already.");
    EXPECT_EQ(fw::Application::Current(), earlier) << "the half-made application object must not be registered";
    EXPECT_FALSE(fw::Window::ImplicitInstance("Window1.Window1"));
    EXPECT_TRUE(fw::Window::OpenWindows().empty());
    EXPECT_EQ(fw::Runtime::Exit(), 1);
}

TEST_F(StartupFailure, ErrorPendingFromTheRuntimeSkipsTheMainRoutine)
{
    // The hook passes the error's text as the headline with an empty detail, which is why "no
    // display" is looked for there.
    fw::Runtime::SetErrorHook([&](const std::exception& e) { dialogs->ShowMessage(e.what(), ""); });
    // Must be set before Run, which then reports it instead of calling the routine it is given.
    fw::Runtime::SetPendingError(std::make_exception_ptr(engine::Error("no display")));
    dialogs->ExpectMessage();
    bool ran = false;

    fw::Runtime::Run([&] { ran = true; });

    EXPECT_FALSE(ran);
    ASSERT_EQ(dialogs->History().size(), 1u);
    EXPECT_EQ(dialogs->History()[0].headline, "no display");
    EXPECT_EQ(fw::Runtime::Exit(), 1);
}

// Uses no fixture, so it resets the runtime itself at both ends. The callbacks hold references to
// the local string and must not run after the test returns.
TEST(Runtime, RunsInitialisersInOrderAndFinalisersInReverse)
{
    fw::Runtime::Reset();
    std::string order;
    fw::Runtime::AddInitialiser([&] { order += "i1 "; });
    fw::Runtime::AddInitialiser([&] { order += "i2 "; });
    fw::Runtime::AddFinaliser([&] { order += "f1 "; });
    fw::Runtime::AddFinaliser([&] { order += "f2 "; });
    fw::Runtime::RunInitialisers();
    fw::Runtime::Run([&] { order += "main "; });
    fw::Runtime::RunFinalisers();
    // An exact match also proves that each callback ran once: f2, added last, finishes first.
    EXPECT_EQ(order, "i1 i2 main f2 f1 ");
    EXPECT_EQ(fw::Runtime::Exit(), 0);
    fw::Runtime::Reset();
}

} // namespace
