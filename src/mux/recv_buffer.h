// A stream's receive buffer: a chain of chunks that grows with the data and
// gives chunks back as soon as they are read, so an idle stream holds no
// buffer memory at all. Chunks come from and return to a per-session pool.
#pragma once

#include "lib/base/asio.h"

#include <cstddef>
#include <cstdint>

namespace tavro::mux {

class ChunkPool {
public:
    struct Chunk {
        Chunk* next;
        std::uint32_t cap;
        std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    };

    ChunkPool() = default;
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool();

    // A chunk for `want` more bytes: a small one for small payloads, a large
    // one otherwise (its capacity may be less than want).
    Chunk* get(std::size_t want);
    void put(Chunk* c);

    static constexpr std::size_t smallSize = 4096 - sizeof(Chunk);
    static constexpr std::size_t largeSize = 64 * 1024;

private:
    // Enough cached chunks to keep busy streams off the allocator; the rest go
    // back to it.
    static constexpr int keepSmall = 16;
    static constexpr int keepLarge = 4;
    Chunk* small_ = nullptr;
    Chunk* large_ = nullptr;
    int nSmall_ = 0, nLarge_ = 0;
};

class RecvBuffer {
public:
    RecvBuffer() = default;
    RecvBuffer(const RecvBuffer&) = delete;
    RecvBuffer& operator=(const RecvBuffer&) = delete;

    // Bytes a read can take now.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Everything held, including bytes committed but not yet published.
    std::size_t buffered() const { return size_ + pending_; }

    // Room for up to `want` more bytes at the end (want > 0). Until commit,
    // the returned memory stays valid whatever reads happen meanwhile.
    asio::mutable_buffer prepare(ChunkPool& pool, std::size_t want);
    // Adds n written bytes; readers see them after publish(). Publishing a
    // whole frame at once lets a reader take it in one read (one window
    // update) instead of in the pieces the connection delivered.
    void commit(ChunkPool& pool, std::size_t n);
    void publish() {
        size_ += pending_;
        pending_ = 0;
    }

    // Moves up to out.size() bytes out; drained chunks go back to the pool.
    std::size_t read(ChunkPool& pool, asio::mutable_buffer out);

    // Gives every chunk back and forgets the data (the stream is going away).
    void release(ChunkPool& pool);

private:
    using Chunk = ChunkPool::Chunk;
    Chunk* head_ = nullptr;
    Chunk* tail_ = nullptr;
    std::uint32_t rpos_ = 0;    // read position in head_
    std::uint32_t wpos_ = 0;    // write position in tail_
    bool filling_ = false;      // prepare() handed out room in tail_
    std::uint32_t pending_ = 0; // committed, not yet published
    std::size_t size_ = 0;
};

} // namespace tavro::mux
