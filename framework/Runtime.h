// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The runtime under every program built on the framework: it keeps the process arguments, runs
// initialisers and finalisers, routes errors that nothing caught to the error hook, and holds
// the value the process exits with.

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace fw::Runtime {

using Routine = std::function<void()>;
using ErrorHook = std::function<void(const std::exception&)>;

// Keeps the process arguments and environment; the runtime never changes them.
void Init(int argc, char** argv, char** envp);
const std::vector<std::string>& Arguments();

// Initialisers run in the order they were added; finalisers in the reverse order.
void AddInitialiser(Routine routine);
void AddFinaliser(Routine routine);
void RunInitialisers();
void RunFinalisers();

// An error raised while the runtime itself was starting; `Run` reports it instead of running.
void SetPendingError(std::exception_ptr error);

// Runs the program's main routine. An error that leaves it is reported once through the error hook
// and the exit value becomes 1.
void Run(const Routine& main);

void SetErrorHook(ErrorHook hook);
// Hands an error that nothing caught to the error hook, or to standard error when there is none.
void ReportUnhandled(std::exception_ptr error) noexcept;
// Reports the error from the main loop once the current event is over; for errors raised while
// painting, where a message dialog cannot run.
void ReportUnhandledLater(std::exception_ptr error);

// Writes an error's headline and detail to standard error, on one line.
void WriteToStandardError(const std::exception& error) noexcept;

void SetExitValue(int value);
int Exit();

// Forgets every routine, hook, pending error and the exit value (for tests that start the program
// several times in one process).
void Reset();

} // namespace fw::Runtime
