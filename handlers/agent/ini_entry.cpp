#include "ini_entry.hpp"

#include <string>

namespace ini {
namespace {

std::u32string_view strip(std::u32string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool has(std::u32string_view text, char32_t c) { return text.find(c) != std::u32string_view::npos; }

bool surrogate(std::u32string_view text) {
    for (char32_t c : text) {
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// A full-line comment: the line's first non-blank character is one of the comment prefixes.
bool comment(std::u32string_view line) {
    line = strip(line);
    return !line.empty() && (line.front() == U'#' || line.front() == U';');
}

}  // namespace

bool blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

const char* unreadable_entry(std::u32string_view key, std::u32string_view value) {
    if (surrogate(key) || surrogate(value)) return "it holds characters that cannot be encoded (lone surrogates)";
    if (strip(key).empty()) return "the key is empty";
    // The file is read with universal newlines: a carriage return ends a line as a line feed does.
    // Line breaks among the blanks before the key only leave blank lines, which the parser skips.
    size_t leading = 0;
    while (blank(key[leading])) ++leading;
    const size_t last_break = key.substr(0, leading).find_last_of(U"\r\n");
    if (last_break != std::u32string_view::npos) key.remove_prefix(last_break + 1);
    if (key.find_first_of(U"\r\n") != std::u32string_view::npos) return "the key holds a line break";
    // An indented line continues the value before it.
    if (blank(key.front())) return "the key starts with a blank";
    if (has(key, U'=') || has(key, U':')) return "the key holds a delimiter ('=' or ':')";
    if (comment(key)) return "the key would start a comment";
    // A carriage return ends a line when the file is read: the value would come back cut or changed.
    if (has(value, U'\r')) return "the value holds a carriage return";

    // The entry's first line as written: "key = " and the value's first line.
    const size_t end = value.find(U'\n');
    std::u32string first(key);
    first += U" = ";
    first += value.substr(0, end);
    if (first.front() == U'[' && first.find(U']', 2) != std::u32string::npos) {
        return "the key would read back as a section header";
    }
    // Each further line is written indented; read back it continues the value, unless it reads
    // as a comment and is dropped.
    for (size_t start = end; start != std::u32string_view::npos;) {
        const size_t next = value.find(U'\n', start + 1);
        const std::u32string_view line = value.substr(start + 1, next == std::u32string_view::npos ? next : next - start - 1);
        if (comment(line)) return "a line of the value would read back as a comment";
        start = next;
    }
    return nullptr;
}

}  // namespace ini
