// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Messages in the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), from the program's
// message catalogues: in the folder "locale" beside the program when it runs where it was built,
// where it is installed otherwise. A message without a translation stays as written.
//
// Messages that hold values name them {0}, {1}, … so that a translation may put them in another
// order; Format fills them in.

#include <initializer_list>
#include <string>
#include <string_view>

namespace engine {

// The message in the user's language.
const char* Tr(const char* message);
// The form of the message for the number `n` in the user's language (one, or many in English).
const char* TrPlural(const char* one, const char* many, unsigned long n);
// The pattern with {0}, {1}, … replaced by the values given.
std::string Format(std::string_view pattern, std::initializer_list<std::string_view> values);

} // namespace engine
