// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Runtime.h"

#include "framework/EngineTypes.h"

#include <glib.h>

#include <cstdio>
#include <utility>

namespace fw::Runtime {
namespace {

// Keeps the state of the running program in one object and routes errors through it.
// RunInitialisers turns a failure into a pending error, Run takes that error out and reports it in
// place of calling the main routine, and RunFinalisers reports a failure and carries on. These
// paths end in ReportUnhandled, which uses the hook if one is set and standard error otherwise.
// Nothing here takes a lock.
struct State {
    std::vector<std::string> arguments;
    std::vector<Routine> initialisers;
    std::vector<Routine> finalisers;
    std::exception_ptr pending;
    ErrorHook hook;
    int exit_value = 0;
};

State& state()
{
    // Built on the first call, so routines added from another file's static initialisers already
    // find it constructed.
    static State s;
    return s;
}

} // namespace

void WriteToStandardError(const std::exception& error) noexcept
{
    // The cast gives null for errors outside fw::Error, which have no detail to print.
    auto* framework_error = dynamic_cast<const fw::Error*>(&error);
    if (framework_error && !framework_error->Detail().empty())
        std::fprintf(stderr, "korvantile: %s %s\n", error.what(), framework_error->Detail().c_str());
    else
        std::fprintf(stderr, "korvantile: %s\n", error.what());
}

void Init(int argc, char** argv, char** /*envp*/)
{
    state().arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& Arguments() { return state().arguments; }

void AddInitialiser(Routine routine) { state().initialisers.push_back(std::move(routine)); }
void AddFinaliser(Routine routine) { state().finalisers.push_back(std::move(routine)); }

void RunInitialisers()
{
    try {
        // The try stands outside the loop, so the first initialiser that throws skips the rest.
        for (auto& routine : state().initialisers)
            routine();
    } catch (...) {
        SetPendingError(std::current_exception());
    }
}

void RunFinalisers()
{
    auto& finalisers = state().finalisers;
    for (auto it = finalisers.rbegin(); it != finalisers.rend(); ++it) {
        // The try stands inside the loop, so one failing finaliser does not stop those still to
        // run.
        try {
            (*it)();
        } catch (...) {
            ReportUnhandled(std::current_exception());
        }
    }
}

void SetPendingError(std::exception_ptr error)
{
    // The first error wins; later ones are dropped.
    if (!state().pending)
        state().pending = std::move(error);
}

void Run(const Routine& main)
{
    try {
        // The exchange empties the slot, so the same error is not reported by a second Run.
        if (auto pending = std::exchange(state().pending, nullptr))
            std::rethrow_exception(pending);
        main();
    } catch (...) {
        ReportUnhandled(std::current_exception());
        // Set after the report, so 1 replaces an exit value chosen by the hook.
        SetExitValue(1);
    }
}

void SetErrorHook(ErrorHook hook) { state().hook = std::move(hook); }

void ReportUnhandled(std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // A hook may throw too, and leaving this noexcept function would end the process. The
        // original error is then written instead, and the hook's own is lost.
        try {
            if (state().hook)
                state().hook(e);
            else
                WriteToStandardError(e);
        } catch (...) {
            WriteToStandardError(e);
        }
    } catch (...) {
        std::fprintf(stderr, "korvantile: %s\n", engine::Tr("an unknown error occurred"));
    }
}

void SetExitValue(int value) { state().exit_value = value; }
int Exit() { return state().exit_value; }

void Reset() { state() = State{}; }

void ReportUnhandledLater(std::exception_ptr error)
{
    // The error outlives this call in a heap copy, which GLib frees through the last argument when
    // the source goes.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            Runtime::ReportUnhandled(*static_cast<std::exception_ptr*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::exception_ptr(std::move(error)), +[](gpointer data) { delete static_cast<std::exception_ptr*>(data); });
}

} // namespace fw::Runtime
