/*
 * Expands %NAME% references from left to right against a small fixed table, copying all other text
 * through; inserted values are not scanned again.
 */
#include "nt/io/environment.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vesk::nt::io {
namespace {

// Names here must be upper case, because SameName folds only the name found in the text.
constexpr std::array<std::pair<std::u16string_view, std::u16string_view>, 3> kVariables{{
    {u"SYSTEMROOT", u"C:\\WINDOWS"},
    {u"WINDIR", u"C:\\WINDOWS"},
    {u"SYSTEMDRIVE", u"C:"},
}};

bool SameName(std::u16string_view name, std::u16string_view upper) {
    auto fold = [](char16_t c) {
        // Folds ASCII letters only; other characters must match exactly.
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    return name.size() == upper.size() && std::equal(name.begin(), name.end(), upper.begin(),
                                                     [&](char16_t a, char16_t b) { return fold(a) == b; });
}

}  // namespace

std::u16string ExpandEnvironmentText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto open = text.find(u'%');
        // Without a first '%' there is no point in looking for a second; both cases leave `close`
        // at npos, and the rest is copied as it is.
        const auto close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, open));
        const std::u16string_view name = text.substr(open + 1, close - open - 1);
        const auto known = std::find_if(kVariables.begin(), kVariables.end(),
                                        [&](const auto& variable) { return SameName(name, variable.first); });
        if (known != kVariables.end()) {
            out.append(known->second);
            text.remove_prefix(close + 1);
        } else {
            // Not a variable: keep the first '%' and look again from the second.
            out.append(text.substr(open, close - open));
            // The second '%' may open a real name: "a%x%windir%" first yields "a%x", then
            // "%windir%" is expanded, giving "a%xC:\WINDOWS".
            text.remove_prefix(close);
        }
    }
    return out;
}

}  // namespace vesk::nt::io
