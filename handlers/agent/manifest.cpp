#include "manifest.hpp"

#include "ini_entry.hpp"

namespace manifest {
namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the UTF-8 sequence at `at` as Python's strict decoder takes it, 0 when it is none.
size_t sequence(std::string_view bytes, size_t at) {
    const auto byte = [&](size_t i) { return at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    const auto tail = [&](size_t i) { return in(byte(i), 0x80, 0xBF); };
    if (in(lead, 0xC2, 0xDF)) return tail(1) ? 2 : 0;
    if (in(lead, 0xE0, 0xEF)) {
        // clang-format off
        const bool second = lead == 0xE0 ? in(byte(1), 0xA0, 0xBF) : lead == 0xED ? in(byte(1), 0x80, 0x9F) : tail(1);
        // clang-format on
        return second && tail(2) ? 3 : 0;
    }
    if (in(lead, 0xF0, 0xF4)) {
        // clang-format off
        const bool second = lead == 0xF0 ? in(byte(1), 0x90, 0xBF) : lead == 0xF4 ? in(byte(1), 0x80, 0x8F) : tail(1);
        // clang-format on
        return second && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// The code point at `at` of valid UTF-8, and where the next one starts.
char32_t next_point(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // clang-format off
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // clang-format on
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length && at + i < text.size(); ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += length;
    return point;
}

// The first code point that is not blank, as its index in code points (the reader's indentation)
// and in bytes; the size of the text when there is none.
struct Start {
    size_t points = 0, bytes = 0;
};
Start first_nonblank(std::string_view text) {
    Start start;
    size_t at = 0;
    while (at < text.size()) {
        const size_t here = at;
        if (!ini::blank(next_point(text, at))) return {start.points, here};
        ++start.points;
    }
    return {start.points, text.size()};
}

std::string_view strip(std::string_view text) {
    text.remove_prefix(first_nonblank(text).bytes);
    // Blanks at the end, read backwards: the start of each code point is a byte that is no tail.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t at = start;
        if (!ini::blank(next_point(text, at))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// configparser's section header: "[", at least one character that is not "]", then "]"; what
// follows is not looked at.
bool section_header(std::string_view stripped) {
    return stripped.size() >= 3 && stripped[0] == '[' && stripped[1] != ']' && stripped.find(']', 2) != std::string_view::npos;
}

}  // namespace

Text decode(std::string_view bytes) {
    Text text;
    size_t line = 1;
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = sequence(bytes, at);
        if (length == 0) {
            text.bad_line = line;
            return text;
        }
        if (bytes[at] == '\n' || (bytes[at] == '\r' && (at + 1 == bytes.size() || bytes[at + 1] != '\n'))) ++line;
        at += length;
    }
    std::string_view rest = bytes;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
        text.normalized = true;
    }
    text.utf8.reserve(rest.size());
    for (size_t at = 0; at < rest.size(); ++at) {
        if (rest[at] != '\r') {
            text.utf8 += rest[at];
        } else {
            text.utf8 += '\n';
            text.normalized = true;
            if (at + 1 < rest.size() && rest[at + 1] == '\n') ++at;
        }
    }
    return text;
}

std::vector<Line> lines(std::string_view text) {
    std::vector<Line> found;
    bool in_section = false, in_option = false;
    size_t indent_level = 0, option = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        Line line;
        line.text = text.substr(at, end - at);
        at = end + 1;

        const std::string_view stripped = strip(line.text);
        const size_t indent = first_nonblank(line.text).points;
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) {
            line.kind = Kind::comment;
        } else if (stripped.empty()) {
            line.kind = Kind::blank;
        } else if (in_section && in_option && indent > indent_level) {
            line.kind = Kind::continuation;
            line.owner = option;
        } else {
            indent_level = indent;
            in_option = false;
            if (section_header(stripped)) {
                line.kind = Kind::section;
                in_section = true;
            } else if (const size_t delimiter = stripped.find_first_of("=:");
                       !in_section || delimiter == std::string_view::npos) {
                line.kind = Kind::invalid;  // no section before it, or no delimiter in it
            } else {
                line.kind = Kind::option;
                line.name = strip(stripped.substr(0, delimiter));
                in_option = !line.name.empty();
                option = found.size();
            }
        }
        found.push_back(line);
    }
    return found;
}

bool sed_blanks(std::string_view line, std::string_view key, bool surely) {
    size_t at = 0;
    while (at < line.size()) {
        const size_t here = at;
        const char32_t c = next_point(line, at);
        const bool white = surely ? (c == U' ' || c == U'\t' || c == U'\v' || c == U'\f') : ini::blank(c);
        if (!white) {
            at = here;
            break;
        }
    }
    if (key.empty() || line.substr(at, key.size()) != key) return false;
    at += key.size();
    while (at < line.size() && line[at] == ' ') ++at;
    return at < line.size() && line[at] == '=';
}

}  // namespace manifest
