// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Long work (decoding a large picture, encoding a JPEG) done on a thread of its own while the
// event loop goes on. While any work is under way the windows keep repainting and answering the
// desktop, but clicks and keys on them are dropped, as while a modal dialog is open, so no second
// dialog or second piece of work can start. A request to close a window hides it at once and
// cancels the work that can be cancelled; the window closes once the last work is over. Dialogs
// shown meanwhile work as usual.

#include "engine/core/ForkJoin.h"

#include <functional>
#include <future>
#include <type_traits>

namespace fw {

class WorkInProgress {
public:
    // Whether a window was asked to close while the work was under way, and the work cancelled.
    bool Cancelled() const noexcept { return m_cancelled; }

protected:
    // `cancel`, when given, stops the task early (from the event loop's thread).
    explicit WorkInProgress(std::function<void()> cancel);
    ~WorkInProgress();
    WorkInProgress(const WorkInProgress&) = delete;
    WorkInProgress& operator=(const WorkInProgress&) = delete;
    // Runs the event loop until the condition holds; the thread that makes it hold calls Done.
    static void WaitUntil(const std::function<bool()>& condition);
    // Wakes the event loop's thread so that a waiting Work looks again (from any thread).
    static void Done() noexcept;

private:
    friend void CancelAllWork() noexcept;
    std::function<void()> m_cancel;
    bool m_cancelled = false;
};

template <class T>
class Work : public WorkInProgress {
public:
    // `cancel`, when given, makes the task end early (it then returns or throws as it likes, and
    // Cancelled() says so) when a window is asked to close meanwhile.
    explicit Work(std::function<T()> task, std::function<void()> cancel = {}) : WorkInProgress(std::move(cancel))
    {
        struct Job {
            std::function<T()> task;
            std::promise<T> promise;
        };
        auto job = std::make_shared<Job>(Job{std::move(task), {}});
        m_result = job->promise.get_future();
        auto run = [this, job] {
            try {
                if constexpr (std::is_void_v<T>) {
                    job->task();
                    job->promise.set_value();
                } else {
                    job->promise.set_value(job->task());
                }
            } catch (...) {
                job->promise.set_exception(std::current_exception());
            }
            Done();
        };
        if (!m_thread.Start(run))
            run(); // the system has no thread to give (a limit on processes): here, the window waiting
    }
    // Waits for the task should its result not have been taken (after an error elsewhere).
    ~Work()
    {
        WaitUntil([this] { return ready(); });
        m_thread.Join();
    }

    // Waits for the task, the windows responsive meanwhile, and returns its result or throws its
    // error. Once only.
    T Result()
    {
        WaitUntil([this] { return ready(); });
        return m_result.get();
    }

private:
    bool ready() const
    {
        return !m_result.valid() || m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    std::future<T> m_result;
    engine::PartBeside m_thread;
};

// Waiting for work that runs on a thread of its own already (a decode), the event loop going on
// meanwhile as it does for Work, without a thread more: the work wakes the loop when it ends
// (Wake, from any thread), and `cancel` stops it when a window is asked to close.
class Waiting : public WorkInProgress {
public:
    explicit Waiting(std::function<void()> cancel) : WorkInProgress(std::move(cancel)) {}
    // Runs the event loop until `done` holds, looking again each time the loop is woken.
    void Until(const std::function<bool()>& done) { WaitUntil(done); }
    static void Wake() noexcept { Done(); }
};

// Cancels every work in progress that can be cancelled: a window is closing.
void CancelAllWork() noexcept;

} // namespace fw
