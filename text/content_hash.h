// A hash of bytes that tells one content from another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A 64-bit hash of bytes given in any pieces: the check of an undo record's
// entry, and what tells a file's content from the one a run left. Four
// words at a time, each into a lane of its own, so that hashing what a run
// writes keeps up with the writing; the same bytes give the same hash
// however they are cut into pieces.
class ContentHash {
public:
    void Add(const char* data, std::size_t size)
    {
        total_ += size;
        if (tailLength_ > 0) {
            const std::size_t take = std::min(size, Block - tailLength_);
            std::memcpy(tail_ + tailLength_, data, take);
            tailLength_ += take;
            data += take;
            size -= take;
            if (tailLength_ < Block)
                return;
            Blocks(tail_, Block);
            tailLength_ = 0;
        }
        const std::size_t whole = size - size % Block;
        Blocks(data, whole);
        std::memcpy(tail_, data + whole, size - whole);
        tailLength_ = size - whole;
    }
    std::uint64_t Done() const
    {
        std::uint64_t h = lanes_[0];
        for (int i = 1; i < 4; ++i)
            h = Mixed(h ^ lanes_[i]);
        for (std::size_t at = 0; at < tailLength_; at += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, tail_ + at, std::min<std::size_t>(8, tailLength_ - at));
            h = Mixed(h ^ Step(0, w));
        }
        h = Mixed(h ^ total_);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }

private:
    static constexpr std::size_t Block = 32;

    static std::uint64_t Step(std::uint64_t lane, std::uint64_t w)
    {
        lane ^= w * 0x9e3779b97f4a7c15ULL;
        return ((lane << 29) | (lane >> 35)) * 0xbf58476d1ce4e5b9ULL;
    }
    static std::uint64_t Mixed(std::uint64_t h) { return Step(h, 0x94d049bb133111ebULL); }
    void Blocks(const char* data, std::size_t size)
    {
        std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
        for (std::size_t at = 0; at < size; at += Block) {
            std::uint64_t w[4];
            std::memcpy(w, data + at, Block);
            a = Step(a, w[0]);
            b = Step(b, w[1]);
            c = Step(c, w[2]);
            d = Step(d, w[3]);
        }
        lanes_[0] = a;
        lanes_[1] = b;
        lanes_[2] = c;
        lanes_[3] = d;
    }

    std::uint64_t lanes_[4] = { 0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
        0x082efa98ec4e6c89ULL };
    std::uint64_t total_ = 0;
    char tail_[Block] = {};
    std::size_t tailLength_ = 0;
};
