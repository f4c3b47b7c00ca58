// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's errors. Each carries a headline that says what failed, in words a user
// can act on ("Could not open “holiday.png”."), and a detail that says why.

#include "engine/core/Translation.h"

#include <stdexcept>
#include <string>

namespace engine {

// What an error is the failure of, for a caller that names the file in words of its own (the
// command line names it by the path the user gave, a page by its number).
enum class FailureOf { kOther, kOpen, kSave };

class Error : public std::runtime_error {
public:
    Error(std::string headline, std::string detail = {})
        : std::runtime_error(std::move(headline)), m_detail(std::move(detail)) {}
    // The failed open or save of the file at `path`, which the headline names.
    Error(FailureOf failure, std::string path, std::string headline, std::string detail)
        : std::runtime_error(std::move(headline)), m_detail(std::move(detail)), m_failure(failure), m_path(std::move(path)) {}
    const std::string& Detail() const noexcept { return m_detail; }
    // Which of the checks that give the user the same sentence failed, in a developer's words
    // ("BMP: a run past the row's end"); empty for most errors.
    const std::string& Reason() const noexcept { return m_reason; }
    FailureOf Of() const noexcept { return m_failure; }
    const std::string& Path() const noexcept { return m_path; }
    // Makes an error that names no file the failed open or save of the one at `path`, as it
    // passes the place that knows (an error that names one already keeps it).
    void Concerns(FailureOf failure, const std::string& path)
    {
        if (m_failure != FailureOf::kOther)
            return;
        m_failure = failure;
        m_path = path;
    }

protected:
    void SetReason(std::string reason) { m_reason = std::move(reason); }

private:
    std::string m_detail;
    std::string m_reason;
    FailureOf m_failure = FailureOf::kOther;
    std::string m_path;
};

// Raised when memory ran out part way: the same work may succeed with less else running.
class OutOfMemoryError : public Error {
public:
    using Error::Error;
};

} // namespace engine
