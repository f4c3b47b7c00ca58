// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/Translation.h"

#include <libintl.h>

#include <filesystem>

namespace engine {
namespace {

// Looks messages up through gettext and fills their numbered placeholders. Both lookups reach the
// domain name through domain(), so the catalogue folder is bound before the first of them; Format
// needs no catalogue.
constexpr const char* kDomain = "korvantile";

// Binds the catalogues once, before the first message is looked up.
const char* domain()
{
    static const char* const bound = [] {
        std::error_code error;
        const auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "locale";
        // When the link cannot be read, `beside` is just the relative "locale"; testing `error`
        // first keeps a folder of that name in the working directory from being used.
        const bool in_build = !error && std::filesystem::is_directory(beside, error);
        bindtextdomain(kDomain, in_build ? beside.c_str() : KORVANTILE_LOCALEDIR);
        bind_textdomain_codeset(kDomain, "UTF-8");
        return kDomain;
    }();
    return bound;
}

} // namespace

const char* Tr(const char* message) { return dgettext(domain(), message); }

const char* TrPlural(const char* one, const char* many, unsigned long n) { return dngettext(domain(), one, many, n); }

std::string Format(std::string_view pattern, std::initializer_list<std::string_view> values)
{
    std::string text;
    text.reserve(pattern.size() + 64);
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern[at] == '{') {
            const std::size_t end = pattern.find('}', at);
            // One or two characters between the braces: {0} and {12} can match, {} and {123} stay
            // as text.
            if (end != std::string_view::npos && end > at + 1 && end - at <= 3) {
                std::size_t index = 0;
                bool digits = true;
                for (char c : pattern.substr(at + 1, end - at - 1))
                    digits = digits && c >= '0' && c <= '9', index = index * 10 + static_cast<std::size_t>(c - '0');
                if (digits && index < values.size()) {
                    // Values go straight to the output, so braces inside them are not expanded.
                    text += values.begin()[index];
                    at = end + 1;
                    continue;
                }
            }
        }
        // Only one character is copied, so "{{0}" still gives "{" and the first value.
        text += pattern[at++];
    }
    return text;
}

} // namespace engine
