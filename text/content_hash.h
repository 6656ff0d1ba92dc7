// A hash of bytes that tells one content from another.
#pragma once

#include <cstddef>
#include <cstdint>

struct XXH3_state_s;

// XXH3's 64-bit hash of bytes given in any pieces: the check of an undo
// record's entry, and what tells a file's content from the one a run left.
// The same bytes give the same hash however they are cut into pieces; the
// state lives apart, as the library's own, and is reused by Reset.
class ContentHash {
public:
    // Raises std::bad_alloc where there is no memory for the state.
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    // Back to no bytes at all.
    void Reset();
    void Add(const char* data, std::size_t size);
    std::uint64_t Done() const;

    // The hash of bytes given whole, without a state.
    static std::uint64_t Of(const char* data, std::size_t size);

private:
    XXH3_state_s* state_;
};
