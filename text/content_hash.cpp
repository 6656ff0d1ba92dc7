/*
 * Streams bytes through one XXH3 state, allocated by the constructor and reset there so that Add
 * can follow at once; Done leaves the state unchanged, so more bytes may come after it.
 */
#include "text/content_hash.h"

#include <new>
#include <xxhash.h>

ContentHash::ContentHash()
    : state_(XXH3_createState())
{
    if (!state_)
        throw std::bad_alloc();
    XXH3_64bits_reset(state_);
}

ContentHash::~ContentHash() { XXH3_freeState(state_); }

void ContentHash::Reset() { XXH3_64bits_reset(state_); }

void ContentHash::Add(const char* data, std::size_t size)
{
    if (size > 0)
        XXH3_64bits_update(state_, data, size);
}

std::uint64_t ContentHash::Done() const { return XXH3_64bits_digest(state_); }

std::uint64_t ContentHash::Of(const char* data, std::size_t size)
{
    return XXH3_64bits(data, size);
}
