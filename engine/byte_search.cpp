#include "engine/byte_search.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace {

inline unsigned char Lower(unsigned char c) { return unsigned(c - 'A') < 26u ? c + 32 : c; }

// For a lower-case letter the bit that both its cases OR to it: the rest
// must be equal as they are.
inline unsigned char CaseBit(unsigned char c) { return unsigned(c - 'a') < 26u ? 0x20 : 0; }

inline bool EqualFolded(const unsigned char* at, const unsigned char* folded, std::size_t length)
{
    for (std::size_t j = 0; j < length; ++j)
        if (Lower(at[j]) != folded[j])
            return false;
    return true;
}

// Sixteen bytes as one vector, in the compilers' portable notation.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t BlockSize = 16;

} // namespace

std::int64_t PositionOfFoldedAscii(std::string_view line, std::string_view foldedSought)
{
    const std::size_t size = line.size();
    const std::size_t length = foldedSought.size();
    if (length == 0)
        return size == 0 ? 0 : 1;
    if (length > size)
        return 0;
    const auto* t = reinterpret_cast<const unsigned char*>(line.data());
    const auto* f = reinterpret_cast<const unsigned char*>(foldedSought.data());
    // The first and last characters filter candidate starts, as in the
    // search over text.
    const unsigned char head = f[0];
    const unsigned char tail = f[length - 1];
    const unsigned char headBit = CaseBit(head);
    const unsigned char tailBit = CaseBit(tail);
    const unsigned char* atTail = t + length - 1;
    const std::size_t stop = size - length + 1; // one past the last possible start
    auto check = [&](std::size_t from, std::size_t to) -> std::int64_t {
        for (std::size_t i = from; i < to; ++i)
            if ((t[i] | headBit) == head && (atTail[i] | tailBit) == tail
                && EqualFolded(t + i, f, length))
                return std::int64_t(i) + 1;
        return 0;
    };
    // The starts of a block that pass both filters, a byte of all ones each.
    auto blockHits = [&](std::size_t start, std::uint64_t(&words)[2]) {
        Block first, last;
        std::memcpy(&first, t + start, BlockSize);
        std::memcpy(&last, atTail + start, BlockSize);
        const auto hit = ((first | headBit) == head) & ((last | tailBit) == tail);
        std::memcpy(words, &hit, sizeof words);
        return (words[0] | words[1]) != 0;
    };
    // Only the starts that passed are checked, in order.
    auto checkHits = [&](std::size_t start, const std::uint64_t(&words)[2]) -> std::int64_t {
        if constexpr (std::endian::native != std::endian::little)
            return check(start, start + BlockSize);
        for (std::size_t w = 0; w < 2; ++w)
            for (std::uint64_t bits = words[w]; bits;) {
                const unsigned bit = unsigned(std::countr_zero(bits));
                const std::size_t k = start + 8 * w + bit / 8;
                if (EqualFolded(t + k, f, length))
                    return std::int64_t(k) + 1;
                bits &= ~(std::uint64_t(0xFF) << bit);
            }
        return 0;
    };
    std::uint64_t words[2];
    std::size_t i = 0;
    for (; i + BlockSize <= stop; i += BlockSize)
        if (blockHits(i, words))
            if (std::int64_t found = checkHits(i, words))
                return found;
    if (i == stop)
        return 0;
    // The remaining starts are filtered by one block that overlaps the last.
    if (stop >= BlockSize && !blockHits(stop - BlockSize, words))
        return 0;
    return check(i, stop);
}

std::int64_t LinesIn(std::string_view bytes)
{
    const char* b = bytes.data();
    const std::size_t n = bytes.size();
    // Every LF and every CR ends one, but the CR of a CR LF: counted in
    // passes the compiler can vectorise.
    std::int64_t lines = 0;
    for (std::size_t i = 0; i < n; ++i)
        lines += (b[i] == '\n') + (b[i] == '\r');
    for (std::size_t i = 1; i < n; ++i)
        lines -= (b[i - 1] == '\r') & (b[i] == '\n');
    return lines;
}
