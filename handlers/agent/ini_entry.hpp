// Whether configparser reads one entry back as its own writer puts it down.
#pragma once

#include <string_view>

namespace ini {

// What the runtime's str.isspace() holds for blank, which is also what the parser strips.
bool blank(char32_t c);

// Why the entry `key = value`, as ConfigParser() with its default options writes it (key already
// folded as the parser folds it), would not read back as that key with that raw value (the blanks
// that the parser strips around the key, the value and its lines aside), or would not read at
// all; nullptr when it would read back. Also refuses what cannot be encoded (lone surrogates), so
// that nothing is half written. What the parser's own `set` refuses (a stray '%') is its to refuse.
const char* unreadable_entry(std::u32string_view key, std::u32string_view value);

}  // namespace ini
