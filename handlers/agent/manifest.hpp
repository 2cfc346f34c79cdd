// An agent configuration file as the runtime's INI reader (configparser with its default options)
// reads it, line by line, so that some of its keys can be taken out with all their lines and
// nothing else changes. Free of the interpreter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace manifest {

// The file's text as the reader decodes it: UTF-8 without a leading byte-order mark, each line end
// (CRLF, CR) as LF.
struct Text {
    std::string utf8;
    bool normalized = false;  // the text differs from the file's bytes
    size_t bad_line = 0;      // the line (from 1) of the first byte that is not UTF-8; 0 when all are
};
Text decode(std::string_view bytes);

// clang-format off
enum class Kind { blank, comment, section, option, continuation, invalid };
// clang-format on

struct Line {
    std::string_view text;  // without its line end
    Kind kind = Kind::blank;
    std::string_view name;  // of an option: the key as written, the blanks around it stripped
    size_t owner = 0;       // of a continuation: the index of the option line whose value it continues
};

// `text` as decoded above. An invalid line is one that the reader refuses (no section before it,
// no delimiter in it); its later lines are classified as the reader would go on.
std::vector<Line> lines(std::string_view text);

// Whether `sed "s/^\s*KEY *=.*$//"` blanks the line: `surely`, in every locale (blanks and tabs
// before the key); otherwise whether it may, in some locale (any white space before the key).
bool sed_blanks(std::string_view line, std::string_view key, bool surely);

}  // namespace manifest
