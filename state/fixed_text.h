// A text of fixed width: it always holds exactly N characters, a stored text
// standing at the left, padded with blanks or cut at N.
#pragma once

#include "platform/text.h"

#include <cstddef>

template <std::size_t N> struct FixedText {
    Text value = Text(N, u' ');

    FixedText& operator=(TextView text)
    {
        value.assign(text.substr(0, N));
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
