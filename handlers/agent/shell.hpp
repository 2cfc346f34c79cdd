// One POSIX shell word from a text, for values that the operator supplies.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Which characters may stand unquoted: ASCII letters and digits, and these punctuation marks.
constexpr std::string_view path_marks = "/.-_";
constexpr std::string_view key_marks = "-_.";

// `text` unchanged when it is not empty and made only of letters, digits and `plain_marks`;
// otherwise quoted so that a POSIX shell hands it on as one argument, character for character.
std::string word(std::string_view text, std::string_view plain_marks);

}  // namespace shell
