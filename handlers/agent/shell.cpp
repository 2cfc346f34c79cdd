#include "shell.hpp"

#include <string>

namespace shell {

std::string word(std::string_view text, std::string_view plain_marks) {
    bool all_plain = !text.empty();
    for (char c : text) all_plain = all_plain && plain(static_cast<unsigned char>(c), plain_marks);
    if (all_plain) return std::string(text);

    // Inside single quotes every character stands for itself; a single quote closes the quoting,
    // is given escaped, and the quoting opens again.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string path_word(std::string_view path, std::string_view plain_marks) {
    if (!path.empty() && path.front() == '-') return word("./" + std::string(path), plain_marks);
    return word(path, plain_marks);
}

}  // namespace shell
