// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/WorkBehind.h"

#include "engine/core/Rows.h"

namespace engine {

WorkBehind::WorkBehind(std::function<bool(std::uint64_t)> work) : m_work(std::move(work))
{
    m_here = !m_thread.Start([this] { run(); }); // no thread to give: a limit on processes
}

bool WorkBehind::Given(std::uint64_t given)
{
    if (!m_here)
        return m_handed.Publish(static_cast<std::int64_t>(given));
    if (m_handed.Stopped())
        return false;
    bool going_on = false;
    try {
        going_on = m_work(given);
    } catch (const DecodeCancelled&) {
        // the reader of the rows is gone
    }
    if (!going_on) {
        m_handed.Stop();
        return false;
    }
    m_handed.Took(static_cast<std::int64_t>(given));
    return true;
}

WorkBehind::~WorkBehind() { Finish(); }

bool WorkBehind::Finish()
{
    m_handed.End();
    m_thread.Join();
    return !m_handed.Stopped();
}

void WorkBehind::run()
{
    for (std::int64_t done = 0;;) {
        const std::int64_t given = m_handed.WaitFor(done + 1);
        if (m_handed.Stopped() || given <= done)
            return;
        bool going_on = false;
        try {
            going_on = m_work(static_cast<std::uint64_t>(given));
        } catch (const DecodeCancelled&) {
            // the reader of the rows is gone; the giver finds the work stopped
        }
        if (!going_on) {
            m_handed.Stop();
            return;
        }
        m_handed.Took(done = given);
    }
}

} // namespace engine
