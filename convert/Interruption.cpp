// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Interruption.h"

#include <csignal>
#include <system_error>
#include <pthread.h>
#include <unistd.h>

namespace korvantile::convert {
namespace {

// SIGUSR2 is not one of them: it only wakes the waiting thread when the run ends without a signal.
sigset_t waited_for()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR2);
    return signals;
}

} // namespace

Interruption::Interruption()
{
    const sigset_t signals = waited_for();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        m_waiter = std::thread([this] { wait(); });
    } catch (const std::system_error&) {
        // No thread to be had (a limit on processes): a signal ends the program at once, as it
        // would any other, and a picture being saved is not written.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

Interruption::~Interruption()
{
    if (!m_waiter.joinable())
        return;
    pthread_kill(m_waiter.native_handle(), SIGUSR2);
    m_waiter.join();
}

void Interruption::wait()
{
    const sigset_t signals = waited_for();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    if (signal == SIGUSR2)
        return;
    m_signal = signal;
    m_stop.request_stop();
}

void Interruption::EndAsSignalled() const
{
    const int signal = m_signal;
    std::signal(signal, SIG_DFL);
    sigset_t just_it;
    sigemptyset(&just_it);
    sigaddset(&just_it, signal);
    pthread_sigmask(SIG_UNBLOCK, &just_it, nullptr);
    std::raise(signal);
    _exit(128 + signal); // had the signal been ignored by whoever started the program
}

} // namespace korvantile::convert
