// The masking rule for secrets in a text, free of the interpreter: a secret is hidden in each of
// its forms (as given, escaped, quoted), and so is the start or the end of a form when at least
// `min_piece` characters of it show (the tail of a value that a parser quotes, a value cut short).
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
