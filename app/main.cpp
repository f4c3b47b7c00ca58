// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Startup.h"
#include "framework/Runtime.h"

// Takes the process through the runtime's five steps in order, the last giving the exit status.
int main(int argc, char** argv, char** envp)
{
    fw::Runtime::Init(argc, argv, envp);
    fw::Runtime::RunInitialisers();
    fw::Runtime::Run(_Main);
    fw::Runtime::RunFinalisers();
    return fw::Runtime::Exit();
}
