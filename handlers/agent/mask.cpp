#include "mask.hpp"

namespace mask {

namespace {

bool quote(char32_t c) { return c == U'\'' || c == U'"' || c == U'`'; }

}  // namespace

std::u32string apply(const std::u32string& text, const std::vector<std::u32string>& forms) {
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    auto cover = [&](size_t from, size_t count) {
        for (size_t i = 0; i < count; ++i) covered[from + i] = true;
        any = any || count > 0;
    };
    for (const std::u32string& form : forms) {
        const size_t m = form.size();
        if (m < min_piece) continue;
        for (size_t at = text.find(form); at != std::u32string::npos; at = text.find(form, at + 1)) cover(at, m);
        const std::u32string head = form.substr(0, min_piece);
        for (size_t at = text.find(head); at != std::u32string::npos; at = text.find(head, at + 1)) {
            if (at > 0 && !quote(text[at - 1])) continue;
            size_t n = 0;
            while (n < m && at + n < text.size() && text[at + n] == form[n]) ++n;
            cover(at, n);
        }
        const std::u32string tail = form.substr(m - min_piece);
        for (size_t at = text.find(tail); at != std::u32string::npos; at = text.find(tail, at + 1)) {
            const size_t end = at + min_piece;
            if (end < text.size() && !quote(text[end])) continue;
            size_t n = 0;
            while (n < m && n < end && text[end - 1 - n] == form[m - 1 - n]) ++n;
            cover(end - n, n);
        }
    }
    if (!any) return text;
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!covered[i]) {
            out += text[i];
        } else if (i == 0 || !covered[i - 1]) {
            out += shown;
        }
    }
    return out;
}

}  // namespace mask
