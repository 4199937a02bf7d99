#pragma once
// Text for the screen from text of any length, as DisplayText.h of the platform promises it: a line
// too long to lay out at every paint is shown by its start and its end. Lengths count UTF-16 units,
// as the system's controls do; a cut never splits a character in two.
#include <string>

#include "platform/DisplayText.h"

inline std::wstring ShortenedLine(const std::wstring& line) {
    if (line.size() <= static_cast<std::size_t>(ShortenedLineMax)) return line;
    std::size_t head = ShortenedLineHead;
    if (head > 0 && line[head - 1] >= 0xD800 && line[head - 1] <= 0xDBFF) --head;  // a pair's first half
    std::size_t tail = line.size() - ShortenedLineTail;
    if (line[tail] >= 0xDC00 && line[tail] <= 0xDFFF) ++tail;  // a pair's second half
    return line.substr(0, head) + L'\x2026' + line.substr(tail);
}
