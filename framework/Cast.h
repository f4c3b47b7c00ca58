// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The framework's checked down-cast of a shared reference to one of its objects (a control found
// by its name, say), and the two errors it raises.

#include "framework/EngineTypes.h"

#include <memory>
#include <string>

namespace fw {

// Raised when the program uses an empty reference.
class NilObjectError : public Error {
public:
    explicit NilObjectError(const std::string& what_was_empty)
        : Error(engine::Tr("The program used an object that does not exist."),
                engine::Format(engine::Tr("{0} was empty where an object was needed."), {what_was_empty})) {}
};

// Raised when an object is not of the class the program expected.
class CastError : public Error {
public:
    CastError(const std::string& name, const std::string& expected)
        : Error(engine::Tr("The program found an object of the wrong kind."), engine::Format(engine::Tr("“{0}” is not a {1}."), {name, expected})) {}
};

// Adds the framework's nil and cast checks to a down-cast of a shared reference.
template <class T, class U>
std::shared_ptr<T> CastTo(const std::shared_ptr<U>& object, const std::string& name, const char* expected)
{
    if (!object)
        throw NilObjectError(engine::Format(engine::Tr("“{0}”"), {name}));
    auto cast = std::dynamic_pointer_cast<T>(object);
    if (!cast)
        throw CastError(name, expected);
    return cast;
}

} // namespace fw
