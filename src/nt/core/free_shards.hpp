// Free lists split into shards, each a first-in first-out list under its own lock, so that
// threads allocating and freeing at once (readers on several processors) seldom meet on one lock.
// A thread takes blocks from the shard it was handed when it first asked; a block goes back to
// the shard it was made for, so every shard keeps what it grew and a freed block still waits
// behind the others of its shard before it is reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "nt/core/short_lock.hpp"

namespace vesk::nt {

// `Links` says where a block keeps its list link and its shard:
//   static Block*& Next(Block&);  static std::uint8_t& Shard(Block&);
template <typename Block, typename Links>
class FreeShards {
public:
    static constexpr std::size_t kShards = 16;

    // The calling thread's shard.
    static std::uint8_t ThisThreadShard() noexcept {
        static std::atomic<std::uint32_t> next{0};
        thread_local const auto shard =
            static_cast<std::uint8_t>(next.fetch_add(1, std::memory_order_relaxed) % kShards);
        return shard;
    }

    // A block from `shard`; when the shard is empty, `grow(shard, push)` is called with the
    // shard's lock held and must hand new blocks to `push(Block&)` (each marked with `shard`).
    template <typename Grow>
    Block& Take(std::uint8_t shard, Grow&& grow) {
        Shard& s = shards_[shard];
        std::lock_guard hold(s.lock);
        if (s.head == nullptr) [[unlikely]] GrowLocked(s, shard, grow);
        Block& block = *s.head;
        s.head = Links::Next(block);
        if (s.head == nullptr) s.tail = nullptr;
        s.out.store(s.out.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return block;
    }

    // Back to the shard it was made for.
    void Give(Block& block) {
        Shard& s = shards_[Links::Shard(block)];
        std::lock_guard hold(s.lock);
        PushLocked(s, block);
        s.out.store(s.out.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }

    // Blocks taken and not yet given back. A block is taken from and given back to one shard,
    // each under its lock, so every shard counts its own without a shared counter; the sum is
    // exact once no thread is taking or giving.
    std::size_t Out() const noexcept {
        std::size_t out = 0;
        for (const Shard& s : shards_) out += s.out.load(std::memory_order_relaxed);
        return out;
    }

    // Empties every shard and forgets what was taken (the blocks themselves belong to the caller).
    void Clear() {
        for (Shard& s : shards_) {
            std::lock_guard hold(s.lock);
            s.head = s.tail = nullptr;
            s.out.store(0, std::memory_order_relaxed);
        }
    }

private:
    struct alignas(64) Shard {
        ShortLock lock;
        Block* head = nullptr;  // guarded by lock
        Block* tail = nullptr;  // guarded by lock
        std::atomic<std::size_t> out{0};  // written under lock, read by Out() without it
    };

    // Out of line: a shard grows a few times in a run, and its taker keeps its registers.
    template <typename Grow>
    [[gnu::noinline]] static void GrowLocked(Shard& s, std::uint8_t shard, Grow& grow) {
        grow(shard, [&s](Block& block) { PushLocked(s, block); });
    }

    static void PushLocked(Shard& s, Block& block) {
        Links::Next(block) = nullptr;
        if (s.tail != nullptr) {
            Links::Next(*s.tail) = &block;
        } else {
            s.head = &block;
        }
        s.tail = &block;
    }

    Shard shards_[kShards];
};

}  // namespace vesk::nt
