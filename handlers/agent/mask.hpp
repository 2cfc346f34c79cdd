// The masking rule for secrets in a text, free of the interpreter: a secret is hidden wherever one
// of its forms (as given, escaped, quoted) shows, and so is the start or the end of a form of at
// least `min_piece` characters where it stands quoted (the tail of a value that a parser quotes
// from its first bad character, a value cut short): the start at the beginning of the text or
// right after a quote, the end at the end of the text or right before one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mask {

constexpr size_t min_piece = 4;
inline const std::u32string shown = U"****";

// `text` with every covered run replaced by `shown`; shorter forms than `min_piece` are ignored.
std::u32string apply(const std::u32string& text, const std::vector<std::u32string>& forms);

}  // namespace mask
