#include "mask.hpp"

namespace mask {

std::u32string apply(const std::u32string& text, const std::vector<std::u32string>& forms) {
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    for (const std::u32string& form : forms) {
        const size_t m = form.size();
        if (m < min_piece) continue;
        // A start: from each place where the form's first characters show, as far as they agree.
        const std::u32string head = form.substr(0, min_piece);
        for (size_t at = text.find(head); at != std::u32string::npos; at = text.find(head, at + 1)) {
            size_t n = 0;
            while (n < m && at + n < text.size() && text[at + n] == form[n]) ++n;
            for (size_t i = 0; i < n; ++i) covered[at + i] = true;
            any = true;
        }
        // An end: back from each place where its last characters show.
        const std::u32string tail = form.substr(m - min_piece);
        for (size_t at = text.find(tail); at != std::u32string::npos; at = text.find(tail, at + 1)) {
            const size_t end = at + min_piece;
            size_t n = 0;
            while (n < m && n < end && text[end - 1 - n] == form[m - 1 - n]) ++n;
            for (size_t i = 0; i < n; ++i) covered[end - 1 - i] = true;
            any = true;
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
