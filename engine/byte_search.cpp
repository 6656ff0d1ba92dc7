#include "engine/byte_search.h"

#include <bit>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline unsigned char Lower(unsigned char c) { return unsigned(c - 'A') < 26u ? c + 32 : c; }

// For a lower-case letter the bit that both its cases OR to it: the rest
// must be equal as they are.
inline unsigned char CaseBit(unsigned char c) { return unsigned(c - 'a') < 26u ? 0x20 : 0; }

// Letters, digits and the underscore: the word characters of ASCII.
inline bool IsWordByte(unsigned char c)
{
    return unsigned((c | 0x20) - 'a') < 26u || unsigned(c - '0') < 10u || c == '_';
}

inline bool EqualFolded(const unsigned char* at, const unsigned char* folded, std::size_t length)
{
    for (std::size_t j = 0; j < length; ++j)
        if (Lower(at[j]) != folded[j])
            return false;
    return true;
}

// The first and last characters of the text sought, each as the byte that
// a start's character must give when ORed with its case bit.
struct Filter {
    unsigned char head, headBit, tail, tailBit;
};

#if defined(__SSE2__)
// Bit k set where start k of the sixteen at `t` passes the filter; `atTail`
// is `t` moved on to the last character sought.
inline std::uint32_t Mask16(const unsigned char* t, const unsigned char* atTail, const Filter& f)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(atTail));
    const __m128i heads = _mm_cmpeq_epi8(
        _mm_or_si128(first, _mm_set1_epi8(char(f.headBit))), _mm_set1_epi8(char(f.head)));
    const __m128i tails = _mm_cmpeq_epi8(
        _mm_or_si128(last, _mm_set1_epi8(char(f.tailBit))), _mm_set1_epi8(char(f.tail)));
    return std::uint32_t(_mm_movemask_epi8(_mm_and_si128(heads, tails)));
}
#else
inline std::uint32_t Mask16(const unsigned char* t, const unsigned char* atTail, const Filter& f)
{
    std::uint32_t mask = 0;
    for (unsigned k = 0; k < 16; ++k)
        mask |= std::uint32_t((t[k] | f.headBit) == f.head && (atTail[k] | f.tailBit) == f.tail)
            << k;
    return mask;
}
#endif

// The search of PositionOfFoldedAscii, from `from` on in `line`; with
// `Exact` the sought bytes are compared as they are, and with `Whole` a
// start counts only where no word byte is just before or after it in the
// line, and the search goes on past one that is not.
template <bool Exact, bool Whole>
std::int64_t Search(std::string_view line, std::string_view sought, std::size_t from)
{
    if (from > line.size())
        return 0;
    const std::size_t size = line.size() - from;
    const std::size_t length = sought.size();
    if (length == 0)
        return size == 0 ? 0 : std::int64_t(from) + 1;
    if (length > size)
        return 0;
    const auto* const whole = reinterpret_cast<const unsigned char*>(line.data());
    const auto* t = whole + from;
    const auto* f = reinterpret_cast<const unsigned char*>(sought.data());
    // The first and last characters filter candidate starts, as in the
    // search over text; sixty-four starts at a time, then sixteen.
    const Filter filter { f[0], Exact ? (unsigned char)0 : CaseBit(f[0]), f[length - 1],
        Exact ? (unsigned char)0 : CaseBit(f[length - 1]) };
    const unsigned char* atTail = t + length - 1;
    const std::size_t stop = size - length + 1; // one past the last possible start
    const unsigned char* const lineEnd = whole + line.size();
    // The starts of `mask` from `start` on, checked in full in order.
    auto check = [&](std::size_t start, std::uint64_t mask) -> std::int64_t {
        for (; mask; mask &= mask - 1) {
            const std::size_t i = start + unsigned(std::countr_zero(mask));
            const bool equal
                = Exact ? std::memcmp(t + i, f, length) == 0 : EqualFolded(t + i, f, length);
            if (!equal)
                continue;
            if constexpr (Whole) {
                const unsigned char* at = t + i;
                if ((at > whole && IsWordByte(at[-1]))
                    || (at + length < lineEnd && IsWordByte(at[length])))
                    continue;
            }
            return std::int64_t(from + i) + 1;
        }
        return 0;
    };
    std::size_t i = 0;
    for (; i + 64 <= stop; i += 64) {
        const std::uint64_t mask = std::uint64_t(Mask16(t + i, atTail + i, filter))
            | std::uint64_t(Mask16(t + i + 16, atTail + i + 16, filter)) << 16
            | std::uint64_t(Mask16(t + i + 32, atTail + i + 32, filter)) << 32
            | std::uint64_t(Mask16(t + i + 48, atTail + i + 48, filter)) << 48;
        if (mask)
            if (std::int64_t found = check(i, mask))
                return found;
    }
    for (; i + 16 <= stop; i += 16)
        if (std::int64_t found = check(i, Mask16(t + i, atTail + i, filter)))
            return found;
    if (i == stop)
        return 0;
    // The remaining starts are filtered by sixteen that end with the last.
    if (stop >= 16) {
        const std::size_t from16 = stop - 16;
        return check(
            from16, Mask16(t + from16, atTail + from16, filter) >> (i - from16) << (i - from16));
    }
    std::uint64_t mask = 0;
    for (std::size_t k = i; k < stop; ++k)
        mask |= std::uint64_t((t[k] | filter.headBit) == filter.head
                    && (atTail[k] | filter.tailBit) == filter.tail)
            << k;
    return check(0, mask);
}

} // namespace

std::int64_t PositionOfFoldedAscii(std::string_view line, std::string_view foldedSought)
{
    return Search<false, false>(line, foldedSought, 0);
}

std::int64_t PositionOfAscii(std::string_view line, std::string_view sought, std::size_t from,
    bool matchCase, bool wholeWord)
{
    if (matchCase)
        return wholeWord ? Search<true, true>(line, sought, from)
                         : Search<true, false>(line, sought, from);
    return wholeWord ? Search<false, true>(line, sought, from)
                     : Search<false, false>(line, sought, from);
}

std::int64_t LinesIn(std::string_view bytes)
{
    const char* b = bytes.data();
    const std::size_t n = bytes.size();
    // A line ends at every LF, and at every CR but one just before an LF.
    std::int64_t lines = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, each with the byte after it, counted in a
    // counter a byte, summed before one can wrap.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (i + 17 <= n) {
        __m128i counts = _mm_setzero_si128();
        for (int round = 0; round < 255 && i + 17 <= n; ++round, i += 16) {
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 1));
            const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(at, lf),
                _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(at, cr)));
            counts = _mm_sub_epi8(counts, ends);
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        lines += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    }
#endif
    for (; i < n; ++i)
        lines += b[i] == '\n' || (b[i] == '\r' && (i + 1 == n || b[i + 1] != '\n'));
    return lines;
}
