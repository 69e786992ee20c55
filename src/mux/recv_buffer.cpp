/*
 * Queues received bytes in a chain of pooled chunks. The writer calls prepare, fills the memory
 * and calls commit; publish then makes the bytes readable, and read copies them out and returns
 * drained chunks. Reads may come between prepare and commit, which is why filling_ pins the last
 * chunk. The pool has no locking, so its users must not run in parallel.
 */
#include "mux/recv_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavro::mux {

namespace {

// Header and data share one block, the data right after the header; a small chunk comes to exactly
// 4096 bytes.
ChunkPool::Chunk* allocChunk(std::size_t cap) {
    void* p = std::malloc(sizeof(ChunkPool::Chunk) + cap);
    if (!p) throw std::bad_alloc();
    auto* c = static_cast<ChunkPool::Chunk*>(p);
    c->next = nullptr;
    c->cap = static_cast<std::uint32_t>(cap);
    return c;
}

void freeList(ChunkPool::Chunk* c) {
    while (c) {
        auto* n = c->next;
        std::free(c);
        c = n;
    }
}

} // namespace

ChunkPool::~ChunkPool() {
    freeList(small_);
    freeList(large_);
}

ChunkPool::Chunk* ChunkPool::get(std::size_t want) {
    Chunk* c;
    if (want <= smallSize) {
        if (small_) {
            c = small_;
            small_ = c->next;
            nSmall_--;
        } else {
            c = allocChunk(smallSize);
        }
    } else if (large_) {
        c = large_;
        large_ = c->next;
        nLarge_--;
    } else {
        c = allocChunk(largeSize);
    }
    c->next = nullptr;
    return c;
}

void ChunkPool::put(Chunk* c) {
    if (c->cap == smallSize && nSmall_ < keepSmall) {
        c->next = small_;
        small_ = c;
        nSmall_++;
    } else if (c->cap == largeSize && nLarge_ < keepLarge) {
        c->next = large_;
        large_ = c;
        nLarge_++;
    } else {
        std::free(c);
    }
}

asio::mutable_buffer RecvBuffer::prepare(ChunkPool& pool, std::size_t want) {
    // A new chunk is added only when the last is full, which read relies on. The room may be less
    // than want: with 65000 of 65536 bytes used, asking for 1000 yields 536, and the caller must
    // prepare again for the rest.
    if (!tail_ || wpos_ == tail_->cap) {
        Chunk* c = pool.get(want);
        if (tail_)
            tail_->next = c;
        else {
            head_ = c;
            rpos_ = 0;
        }
        tail_ = c;
        wpos_ = 0;
    }
    filling_ = true;
    return asio::buffer(tail_->data() + wpos_, std::min<std::size_t>(want, tail_->cap - wpos_));
}

void RecvBuffer::commit(ChunkPool& pool, std::size_t n) {
    // Cleared first, or the release below would return without doing anything.
    filling_ = false;
    wpos_ += static_cast<std::uint32_t>(n);
    pending_ += static_cast<std::uint32_t>(n);
    // A fill that brought nothing must not leave an empty chunk behind.
    if (size_ == 0 && pending_ == 0) release(pool);
}

std::size_t RecvBuffer::read(ChunkPool& pool, asio::mutable_buffer out) {
    auto* dst = static_cast<std::uint8_t*>(out.data());
    std::size_t got = 0;
    while (got < out.size() && size_ > 0) {
        // Every chunk but the last is full.
        std::size_t end = head_ == tail_ ? wpos_ : head_->cap;
        // size_ keeps unpublished bytes out: with 300 written, 100 of them pending, at most 200
        // are copied.
        std::size_t k = std::min({end - rpos_, out.size() - got, size_});
        std::memcpy(dst + got, head_->data() + rpos_, k);
        rpos_ += static_cast<std::uint32_t>(k);
        got += k;
        size_ -= k;
        if (rpos_ < end) break;
        if (head_ != tail_) {
            Chunk* c = head_;
            head_ = c->next;
            rpos_ = 0;
            pool.put(c);
        } else if (!filling_ && pending_ == 0) {
            release(pool);
        }
    }
    return got;
}

// Needed before a buffer goes away with chunks in it: RecvBuffer has no destructor, and the pool's
// frees only cached chunks.
void RecvBuffer::release(ChunkPool& pool) {
    if (filling_) return; // the reader task is writing into the last chunk
    while (head_) {
        Chunk* c = head_;
        head_ = c->next;
        pool.put(c);
    }
    tail_ = nullptr;
    rpos_ = wpos_ = 0;
    pending_ = 0;
    size_ = 0;
}

} // namespace tavro::mux
