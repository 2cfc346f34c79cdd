// Whether configparser reads one entry back as its own writer puts it down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ini {

// An ASCII character as the parser folds a key (lower()).
constexpr char folded_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
// key of a section, twice; nothing before the first header. Any other text is the parser's to read,
// and may be refused in its own words. DEFAULT is no section, as the parser has it; its entries are
// the defaults. Read in one pass, its entries kept as places in the text: a lookup or a rewrite
// allocates next to nothing.
class PlainIni {
public:
    // Nothing when the text is not plain.
    static std::optional<PlainIni> read(std::string text);

    const std::string& text() const { return text_; }
    bool has_section(std::string_view name) const { return section_index(name) != npos; }
    // The parser's get(section, key) without interpolation, `key` already folded: the section's
    // value, else DEFAULT's; nothing where has_option(section, key) is false.
    std::optional<std::string_view> value(std::string_view section, std::string_view key) const;
    // What the parser's write() puts down once [section] `key` (folded) is set to `value`, as
    // parser[section][key] = value sets it; nothing when there is no such section (the parser's
    // KeyError).
    std::optional<std::string> written_with(std::string_view section, std::string_view key, std::string_view value) const;

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t defaults = 0;  // the section index of DEFAULT

    // A stretch of the text, or of `derived_` for what the text does not hold as it reads (a
    // folded key, a value of several lines).
    struct Piece {
        size_t offset = 0, size = 0;
        bool derived = false;
    };
    struct Entry {
        size_t section;
        Piece key, value;
        uint32_t hash;  // of the section and the key, for `slots_`
    };
    // A section's entries are one run of `entries_`, as a section comes once; DEFAULT's may be two.
    struct Section {
        Piece name;
        size_t first = 0, end = 0;
    };

    std::string_view view(const Piece& piece) const {
        return std::string_view(piece.derived ? derived_ : text_).substr(piece.offset, piece.size);
    }
    size_t section_index(std::string_view name) const;  // of a section other than DEFAULT
    size_t find(size_t section, std::string_view key) const;
    bool index_entries();  // false when a section holds a key twice

    std::string text_;
    std::string derived_;
    std::vector<Section> sections_;  // in their order, after DEFAULT's place
    std::vector<Entry> entries_;     // in the text's order
    std::vector<uint32_t> slots_;    // a hash table of entries_: index + 1, or 0 where free
};

}  // namespace ini
