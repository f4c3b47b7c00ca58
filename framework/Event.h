// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An event of a control: the handlers attached to it run, in order, each time it fires.

#include <functional>
#include <vector>

namespace fw {

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    void Attach(Handler handler) { m_handlers.push_back(std::move(handler)); }

    // Runs every handler; an error from one ends the firing and passes to the caller.
    void Fire(Args... args) const
    {
        const auto handlers = m_handlers; // a handler may attach more handlers
        for (const auto& handler : handlers)
            handler(args...);
    }

private:
    std::vector<Handler> m_handlers;
};

} // namespace fw
