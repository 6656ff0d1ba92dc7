// A text of fixed width: it always holds exactly N characters, a stored text
// standing at the left, padded with blanks or cut at N.
#pragma once

#include "text/text.h"

#include <algorithm>
#include <cstddef>

template <std::size_t N> struct FixedText {
    Text value = Text(N, u' ');

    FixedText& operator=(TextView text)
    {
        // A character beyond 16 bits that the cut would halve is left out:
        // half of it would join the next character of a line it is put into
        // (a kept byte, say) when the line is written back.
        std::size_t kept = std::min(text.size(), N);
        if (kept < text.size() && kept > 0 && IsHighSurrogate(text[kept - 1])
            && IsLowSurrogate(text[kept]))
            --kept;
        value.assign(text.substr(0, kept));
        value.resize(N, u' ');
        return *this;
    }
    operator const Text&() const { return value; }
};

template <std::size_t N> Text operator+(const FixedText<N>& a, const Text& b)
{
    return a.value + b;
}
template <std::size_t N> Text operator+(const Text& a, const FixedText<N>& b)
{
    return a + b.value;
}
template <std::size_t N, std::size_t M> Text operator+(const FixedText<N>& a, const FixedText<M>& b)
{
    return a.value + b.value;
}
