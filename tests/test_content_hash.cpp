#include "text/content_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

std::uint64_t HashInPieces(const std::string& bytes, std::size_t piece)
{
    ContentHash h;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        h.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
    return h.Done();
}

} // namespace

// A writer hashes what it writes in the pieces it flushes, Undo reads the
// file back in others: the hash must not see the cuts.
TEST(ContentHash, TheSameBytesInAnyPiecesGiveTheSameHash)
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += char(i * 7 + i / 13);
    for (std::size_t length : { 0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 1000 }) {
        const std::string some = bytes.substr(0, length);
        const std::uint64_t whole = HashInPieces(some, std::max<std::size_t>(length, 1));
        for (std::size_t piece : { 1, 3, 8, 31, 32, 33, 100 })
            EXPECT_EQ(HashInPieces(some, piece), whole) << length << " bytes in " << piece;
    }
}

// Contents that differ by one byte, by a byte moved, or by trailing zero
// bytes (which a word-wise hash pads with) give different hashes.
TEST(ContentHash, ContentsThatDifferGiveDifferentHashes)
{
    const std::string base(100, 'a');
    std::vector<std::string> contents { "", std::string(1, '\0'), std::string(2, '\0'),
        std::string(32, '\0'), std::string(33, '\0'), "a", base, base + '\0', base + "b" };
    for (std::size_t at : { 0, 1, 31, 32, 64, 99 }) {
        std::string changed = base;
        changed[at] = 'b';
        contents.push_back(changed);
    }
    std::string swapped = "ab" + std::string(98, 'c');
    contents.push_back(swapped);
    std::swap(swapped[0], swapped[1]);
    contents.push_back(swapped);
    std::set<std::uint64_t> hashes;
    for (const std::string& c : contents)
        hashes.insert(HashInPieces(c, 5));
    EXPECT_EQ(hashes.size(), contents.size());
}

// The hash is XXH3's 64-bit one, as the undo record's checks and content
// hashes are written: the same value whole, in pieces and after a Reset.
TEST(ContentHash, IsXxh3OfTheBytes)
{
    std::string spread;
    for (int i = 0; i < 1000; ++i)
        spread += char(i * 7 + i / 13);
    const struct {
        std::string bytes;
        std::uint64_t hash;
    } rows[] = {
        { "", 0x2d06800538d394c2ULL },
        { "a", 0xe6c632b61e964e1fULL },
        { "tessaline", 0x9d32e754880a265aULL },
        { "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            0x2cdf437763baabeeULL },
        { spread, 0xe289e91f8bc3e496ULL },
    };
    ContentHash reused;
    reused.Add("something before", 17);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes.size());
        EXPECT_EQ(ContentHash::Of(row.bytes.data(), row.bytes.size()), row.hash);
        EXPECT_EQ(HashInPieces(row.bytes, 7), row.hash);
        reused.Reset();
        reused.Add(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(reused.Done(), row.hash);
    }
}
