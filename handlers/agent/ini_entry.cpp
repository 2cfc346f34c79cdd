#include "ini_entry.hpp"

#include <set>
#include <string>
#include <utility>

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

namespace ini {
namespace {

bool plain_byte(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }
bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view text) {
    while (!text.empty() && space_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && space_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

}  // namespace

std::optional<PlainIni> plain_ini(std::string_view text) {
    for (char c : text) {
        if (!plain_byte(c)) return std::nullopt;
    }
    PlainIni ini;
    std::optional<std::string> section;   // the one the lines go into, once a header came
    std::string* value_of_key = nullptr;  // a key line came since the header: indented lines continue it
    size_t key_indent = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string_view value = strip_blanks(line);
        if (value.empty()) {
            // Inside a value, a blank line is one of its lines; the parser strips those at its end.
            if (value_of_key) value_of_key->push_back('\n');
            continue;
        }
        if (value.front() == '#' || value.front() == ';') continue;
        const size_t indent = line.find_first_not_of(" \t");
        if (section && value_of_key && indent > key_indent) {
            value_of_key->push_back('\n');
            value_of_key->append(value);
            continue;
        }
        key_indent = indent;
        if (value.front() == '[') {
            // The parser's header pattern differs between versions past the first ']': only one
            // at the end is sure.
            if (value.size() < 3 || value.find(']') != value.size() - 1) return std::nullopt;
            std::string name(value.substr(1, value.size() - 2));
            if (name != "DEFAULT") {
                for (const std::string& known : ini.sections) {
                    if (known == name) return std::nullopt;
                }
                ini.sections.push_back(name);
            }
            section = std::move(name);
            value_of_key = nullptr;
            continue;
        }
        if (!section) return std::nullopt;
        const size_t delimiter = value.find_first_of("=:");
        if (delimiter == std::string_view::npos) return std::nullopt;
        const std::string_view key = strip_blanks(value.substr(0, delimiter));
        if (key.empty()) return std::nullopt;
        const auto [entry, added] =
            ini.values.emplace(std::make_pair(*section, ascii_lower(key)), std::string(strip_blanks(value.substr(delimiter + 1))));
        if (!added) return std::nullopt;
        value_of_key = &entry->second;
    }
    for (auto& [where, value] : ini.values) {
        while (!value.empty() && (value.back() == '\n' || space_or_tab(value.back()))) value.pop_back();
    }
    return ini;
}

std::optional<std::vector<std::string>> plain_sections(std::string_view text) {
    std::optional<PlainIni> ini = plain_ini(text);
    if (!ini) return std::nullopt;
    return std::move(ini->sections);
}

const std::string* plain_value(const PlainIni& ini, const std::string& section, const std::string& key) {
    const bool in_defaults = section.empty() || section == "DEFAULT";
    if (!in_defaults) {
        bool known = false;
        for (const std::string& name : ini.sections) known = known || name == section;
        if (!known) return nullptr;
        if (auto found = ini.values.find({section, key}); found != ini.values.end()) return &found->second;
    }
    auto found = ini.values.find({"DEFAULT", key});
    return found == ini.values.end() ? nullptr : &found->second;
}

}  // namespace ini
