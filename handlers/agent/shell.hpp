// One POSIX shell word from a text, for the values and paths joined into command lines.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Which characters may stand unquoted: ASCII letters and digits, and these punctuation marks.
constexpr std::string_view path_marks = "/.-_";
constexpr std::string_view key_marks = "-_.";
// A download location given to wget: "https://host/path" stays as it is.
constexpr std::string_view url_marks = "/.-_:@%+=,";

// Whether `c` may stand unquoted: an ASCII letter or digit, or one of `plain_marks`.
constexpr bool plain(char32_t c, std::string_view plain_marks) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c < 0x80 && plain_marks.find(static_cast<char>(c)) != std::string_view::npos);
}

// `text` unchanged when it is not empty and made only of letters, digits and `plain_marks`;
// otherwise quoted so that a POSIX shell hands it on as one argument, character for character.
std::string word(std::string_view text, std::string_view plain_marks);

// A path or location as one word that no program reads as an option: "./" goes before one that
// starts with '-'.
std::string path_word(std::string_view path, std::string_view plain_marks);

}  // namespace shell
