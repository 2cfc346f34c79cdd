// Whether configparser reads one entry back as its own writer puts it down.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ini {

// What the runtime's str.isspace() holds for blank, which is also what the parser strips.
bool blank(char32_t c);

// Why the entry `key = value`, as ConfigParser() with its default options writes it (key already
// folded as the parser folds it), would not read back as that key with that raw value (the blanks
// that the parser strips around the key, the value and its lines aside), or would not read at
// all; nullptr when it would read back. Also refuses what cannot be encoded (lone surrogates), so
// that nothing is half written. What the parser's own `set` refuses (a stray '%') is its to refuse.
const char* unreadable_entry(std::u32string_view key, std::u32string_view value);

// What ConfigParser() reads from a file of these bytes, for a text plain enough to be sure of that
// without the parser: printable ASCII, tabs and "\n" line ends only (so that every encoding and
// newline mode reads it alike); each line blank, a comment, a section header "[name]" with no other
// bracket, a "key = value" or "key: value" line, or the continuation of a value; no section, nor
// key of a section, twice; nothing before the first header. Empty for any other text: the parser
// must read that one, and may refuse it in its own words. DEFAULT is no section, as the parser has
// it; its entries are kept under that name.
struct PlainIni {
    std::vector<std::string> sections;                                  // in their order
    std::map<std::pair<std::string, std::string>, std::string> values;  // (section, folded key): raw value
};
std::optional<PlainIni> plain_ini(std::string_view text);

// The sections of plain_ini(text).
std::optional<std::vector<std::string>> plain_sections(std::string_view text);

// The parser's get(section, key) without interpolation, `key` already folded: the section's value,
// else DEFAULT's; nullptr where has_option(section, key) is false.
const std::string* plain_value(const PlainIni& ini, const std::string& section, const std::string& key);

}  // namespace ini
