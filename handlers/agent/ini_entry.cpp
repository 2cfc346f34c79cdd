#include "ini_entry.hpp"

#include <cstdint>
#include <cstring>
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

bool plain_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'; }

// Printable ASCII, tabs and line ends only. Whole files go through this, eight bytes at a time: in
// each word a byte's high bit marks what it is.
bool plain_text(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // The high bit of each byte of `word` that is not zero.
    auto nonzero = [](uint64_t word) { return (((word & ~highs) + ~highs) | word) & highs; };
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (word & highs) return false;                          // not ASCII
        const uint64_t control = ~(word + 0x60 * ones) & highs;  // below 0x20 (no byte carries: all are ASCII)
        const uint64_t tab = ~nonzero(word ^ ('\t' * ones)) & highs;
        const uint64_t line_end = ~nonzero(word ^ ('\n' * ones)) & highs;
        const uint64_t del = ~nonzero(word ^ (0x7f * ones)) & highs;
        if ((control & ~tab & ~line_end) | del) return false;
    }
    for (; at < text.size(); ++at) {
        if (!plain_byte(static_cast<unsigned char>(text[at]))) return false;
    }
    return true;
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view text) {
    while (!text.empty() && space_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && space_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

// The hash of an entry: FNV-1a of its key as the parser folds it (lower()), from a start that
// its section gives.
uint32_t hash_start(size_t section) { return 2166136261u ^ static_cast<uint32_t>(section * 0x9E3779B9u); }
uint32_t hash_next(uint32_t hash, char folded_char) { return (hash ^ static_cast<unsigned char>(folded_char)) * 16777619u; }

}  // namespace

std::optional<PlainIni> PlainIni::read(std::string text) {
    if (!plain_text(text)) return std::nullopt;
    PlainIni ini;
    ini.text_ = std::move(text);
    ini.entries_.reserve(16);
    ini.sections_.reserve(8);
    ini.sections_.push_back(Section{});  // DEFAULT's place
    const std::string_view whole = ini.text_;
    auto piece_of = [&](std::string_view part) { return Piece{static_cast<size_t>(part.data() - whole.data()), part.size()}; };

    size_t section = npos;   // the one the lines go into, once a header came
    bool in_value = false;   // a key line came since the header: indented lines continue it
    size_t blank_lines = 0;  // since the value's last line: they are its lines if another follows
    size_t key_indent = 0;
    for (size_t start = 0; start < whole.size();) {
        size_t end = whole.find('\n', start);
        if (end == std::string_view::npos) end = whole.size();
        const std::string_view line = whole.substr(start, end - start);
        start = end + 1;

        const std::string_view value = strip_blanks(line);
        if (value.empty()) {
            blank_lines += in_value ? 1 : 0;
            continue;
        }
        if (value.front() == '#' || value.front() == ';') continue;
        const size_t indent = static_cast<size_t>(value.data() - line.data());
        if (section != npos && in_value && indent > key_indent) {
            // The parser joins a value's lines with "\n": the value moves to `derived_`, where it
            // is the last thing written, and grows there.
            Piece& joined = ini.entries_.back().value;
            if (!joined.derived) {
                const std::string_view first_line = ini.view(joined);
                joined = Piece{ini.derived_.size(), 0, true};
                ini.derived_.append(first_line);
            }
            ini.derived_.append(blank_lines + 1, '\n');
            ini.derived_.append(value);
            joined.size = ini.derived_.size() - joined.offset;
            blank_lines = 0;
            continue;
        }
        key_indent = indent;
        in_value = false;
        blank_lines = 0;
        if (value.front() == '[') {
            // The parser's header pattern differs between versions past the first ']': only one
            // at the end is sure.
            if (value.size() < 3 || value.find(']') != value.size() - 1) return std::nullopt;
            const std::string_view name = value.substr(1, value.size() - 2);
            if (name == "DEFAULT") {
                section = defaults;
                continue;
            }
            if (ini.section_index(name) != npos) return std::nullopt;
            section = ini.sections_.size();
            ini.sections_.push_back(Section{piece_of(name), ini.entries_.size(), ini.entries_.size()});
            continue;
        }
        if (section == npos) return std::nullopt;
        // The key runs up to the first delimiter, the blanks before it aside: folded and hashed on
        // the way there.
        size_t delimiter = 0, key_size = 0;
        uint32_t hash = hash_start(section), key_hash = hash;
        bool upper = false;
        for (; delimiter < value.size() && value[delimiter] != '=' && value[delimiter] != ':'; ++delimiter) {
            const char c = value[delimiter], lower = folded_ascii(c);
            upper |= lower != c;
            hash = hash_next(hash, lower);
            if (!space_or_tab(c)) {
                key_size = delimiter + 1;
                key_hash = hash;
            }
        }
        if (delimiter == value.size() || key_size == 0) return std::nullopt;
        const std::string_view key = value.substr(0, key_size);
        Piece folded_key = piece_of(key);
        if (upper) {
            folded_key = Piece{ini.derived_.size(), key.size(), true};
            for (char c : key) ini.derived_.push_back(folded_ascii(c));
        }
        ini.entries_.push_back(Entry{section, folded_key, piece_of(strip_blanks(value.substr(delimiter + 1))), key_hash});
        ini.sections_[section].end = ini.entries_.size();
        in_value = true;
    }
    if (!ini.index_entries()) return std::nullopt;
    return ini;
}

bool PlainIni::index_entries() {
    size_t size = 8;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.assign(size, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        size_t slot = entry.hash & (size - 1);
        for (; slots_[slot] != 0; slot = (slot + 1) & (size - 1)) {
            const Entry& other = entries_[slots_[slot] - 1];
            if (other.hash == entry.hash && other.section == entry.section && view(other.key) == view(entry.key)) {
                return false;
            }
        }
        slots_[slot] = static_cast<uint32_t>(i + 1);
    }
    return true;
}

size_t PlainIni::section_index(std::string_view name) const {
    for (size_t i = 1; i < sections_.size(); ++i) {
        if (view(sections_[i].name) == name) return i;
    }
    return npos;
}

size_t PlainIni::find(size_t section, std::string_view key) const {
    uint32_t hash = hash_start(section);
    for (char c : key) {
        if (folded_ascii(c) != c) return npos;  // no folded key holds upper case
        hash = hash_next(hash, c);
    }
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const Entry& entry = entries_[slots_[slot] - 1];
        if (entry.hash == hash && entry.section == section && view(entry.key) == key) return slots_[slot] - 1;
    }
    return npos;
}

std::optional<std::string_view> PlainIni::value(std::string_view section, std::string_view key) const {
    if (!section.empty() && section != "DEFAULT") {
        const size_t index = section_index(section);
        if (index == npos) return std::nullopt;
        if (const size_t entry = find(index, key); entry != npos) return view(entries_[entry].value);
    }
    if (const size_t entry = find(defaults, key); entry != npos) return view(entries_[entry].value);
    return std::nullopt;
}

std::optional<std::string> PlainIni::written_with(std::string_view section, std::string_view key,
                                                  std::string_view value) const {
    const size_t target = section == "DEFAULT" ? defaults : section_index(section);
    if (target == npos) return std::nullopt;
    const size_t replaced = find(target, key);

    std::string out;
    out.reserve(text_.size() + derived_.size() + key.size() + value.size() + 16);
    auto put_entry = [&out](std::string_view name, std::string_view text) {
        out.append(name).append(" = ");
        // Each further line of a value is written indented, as a continuation.
        for (size_t line_end; (line_end = text.find('\n')) != std::string_view::npos; text.remove_prefix(line_end + 1)) {
            out.append(text.substr(0, line_end + 1)).push_back('\t');
        }
        out.append(text).push_back('\n');
    };
    auto put_section = [&](size_t index, std::string_view name) {
        out.append("[").append(name).append("]\n");
        for (size_t i = sections_[index].first; i < sections_[index].end; ++i) {
            const Entry& entry = entries_[i];
            if (entry.section != index) continue;  // DEFAULT's run may hold other sections' entries
            put_entry(view(entry.key), i == replaced ? value : view(entry.value));
        }
        if (index == target && replaced == npos) put_entry(key, value);
        out.push_back('\n');
    };
    // The parser writes the defaults first, and only when there are any.
    const Section& defaults_section = sections_[defaults];
    bool any_default = target == defaults;
    for (size_t i = defaults_section.first; i < defaults_section.end && !any_default; ++i) {
        any_default = entries_[i].section == defaults;
    }
    if (any_default) put_section(defaults, "DEFAULT");
    for (size_t i = 1; i < sections_.size(); ++i) put_section(i, view(sections_[i].name));
    return out;
}

}  // namespace ini
