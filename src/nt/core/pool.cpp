// Pool accounting: every live block is in one set (so a free is checked without touching the
// memory it names), counted by tag, and reported at teardown if still there.
#include "nt/core/pool_blocks.hpp"

#include "nt/core/format.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracking.hpp"
#include "nt/core/special_pool.hpp"
#include "nt/core/lock_uses.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

namespace vesk::nt::pool {
namespace {

// Hands out memory that sits right after a header, and keeps the addresses in a mutex-guarded set
// with counts by tag beside it. Allocate completes the header before adding the block; Free takes
// the block out of the set first, and only then checks the IRQL, poisons the bytes and returns the
// memory. A refused free is reported and changes nothing, so a live block stays counted. At
// teardown the remaining tags are reported, and the stop step frees their blocks.
struct Counts {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
};

class Blocks {
public:
    void Add(BlockHeader* header) {
        std::lock_guard guard(mutex_);
        // The key is the address the caller gets, just past the header, so Remove can look up a
        // freed pointer as it is.
        live_.insert(header + 1);
        Counts& counts = byTag_[header->tag];
        ++counts.blocks;
        counts.bytes += header->size;
        ++total_;
    }

    enum class Removal { Removed, NotLive, FreedBefore, TagMismatch, Corrupt };

    // Takes `block` out of the live set, if it is a live block with an intact header and the
    // expected tag. On success `header` is the block's header.
    Removal Remove(void* block, const ULONG* expectedTag, BlockHeader*& header, ULONG& actualTag) {
        std::lock_guard guard(mutex_);
        if (block == nullptr) {
            return Removal::NotLive;
        }
        // The lookup comes before any read through `block`, which may point anywhere. It also
        // comes before the search of recent_: an address that malloc has handed out again is live,
        // though its earlier free may still be listed there.
        if (live_.find(block) == live_.end()) {
            bool freedBefore = std::find(recent_.begin(), recent_.end(), block) != recent_.end();
            return freedBefore ? Removal::FreedBefore : Removal::NotLive;
        }
        header = static_cast<BlockHeader*>(block) - 1;
        // Checked before the tag, since an overwritten header's tag means nothing. The block stays
        // in the set, so teardown still counts it.
        if (header->magic != kHeaderMagic) {
            return Removal::Corrupt;
        }
        actualTag = header->tag;
        if (expectedTag != nullptr && *expectedTag != header->tag) {
            return Removal::TagMismatch;
        }
        live_.erase(block);
        Counts& counts = byTag_[header->tag];
        --counts.blocks;
        counts.bytes -= header->size;
        // An empty entry would make Outstanding list a tag with 0 blocks, and teardown would
        // report it as a leak.
        if (counts.blocks == 0) {
            byTag_.erase(header->tag);
        }
        --total_;
        recent_[nextRecent_] = block;
        // Wraps from slot 1023 to 0, so each free replaces the oldest entry. A double free made
        // after 1024 later frees is reported as not a pool block.
        nextRecent_ = (nextRecent_ + 1) % recent_.size();
        return Removal::Removed;
    }

    std::vector<TagUsage> Outstanding() {
        std::lock_guard guard(mutex_);
        std::vector<TagUsage> usage;
        for (const auto& [tag, counts] : byTag_) {
            usage.push_back({tag, counts.blocks, counts.bytes});
        }
        return usage;
    }

    std::size_t OutstandingBlocks(ULONG tag) {
        std::lock_guard guard(mutex_);
        // Uses find, as indexing the map would add an empty entry for an unknown tag.
        auto found = byTag_.find(tag);
        return found == byTag_.end() ? 0 : found->second.blocks;
    }

    std::size_t OutstandingBlocks() {
        std::lock_guard guard(mutex_);
        return total_;
    }

    // Frees whatever is left; the teardown check has already reported it.
    void FreeAll() {
        std::unordered_set<void*> left;
        {
            std::lock_guard guard(mutex_);
            left.swap(live_);
            byTag_.clear();
            total_ = 0;
            recent_.fill(nullptr);
        }
        for (void* block : left) {
            BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
            if (header->mapping != nullptr) {
                special::Release(header);
            } else {
                std::free(header);
            }
        }
        special::ReleaseFreed();
    }

private:
    std::mutex mutex_;
    std::unordered_set<void*> live_;
    std::map<ULONG, Counts> byTag_;  // only tags with blocks out
    std::size_t total_ = 0;
    // Recently freed addresses, to tell a double free from a pointer that was never a block.
    std::array<void*, 1024> recent_{};
    std::size_t nextRecent_ = 0;
};

Blocks& TheBlocks() {
    // Built on first use, so it does not depend on the order in which other files' statics are
    // initialised.
    static Blocks blocks;
    return blocks;
}

void CheckNothingLeft() {
    std::vector<TagUsage> usage = TheBlocks().Outstanding();
    if (usage.empty()) {
        return;
    }
    std::string detail = "pool blocks left at teardown:";
    for (const TagUsage& tag : usage) {
        detail += Format(" '%s' %zu block(s), %zu bytes;", TagText(tag.tag).c_str(), tag.blocks, tag.bytes);
    }
    // Drops the semicolon after the last tag.
    detail.pop_back();
    verifier::Report("teardown.pool", std::move(detail));
}

// The variable exists for its initialiser, which registers the pool during static initialisation.
[[maybe_unused]] const bool registered = teardown::Register({
    .name = "pool",
    .start = {},
    .check = &CheckNothingLeft,
    .stop = [] { TheBlocks().FreeAll(); },
    .phase = teardown::kCheckPhaseMemory,
});

}  // namespace

void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* site) noexcept {
    if (size > std::numeric_limits<SIZE_T>::max() - sizeof(BlockHeader) - 4096) {
        return nullptr;
    }
    BlockHeader* header = nullptr;
    if (special::Enabled()) {
        header = special::Map(size, tag, site);
    } else if ((header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size))) != nullptr) {
        *header = BlockHeader{};
        header->size = size;
        header->site = site;
    }
    if (header == nullptr) {
        return nullptr;
    }
    header->tag = tag;
    header->type = type;
    header->magic = kHeaderMagic;
    std::memset(header + 1, kNewFill, size);
    TheBlocks().Add(header);
    return header + 1;
}

void Free(void* block, const ULONG* expectedTag, const char* call) noexcept {
    BlockHeader* header = nullptr;
    ULONG actualTag = 0;
    switch (TheBlocks().Remove(block, expectedTag, header, actualTag)) {
        case Blocks::Removal::Removed:
            break;
        case Blocks::Removal::NotLive:
            verifier::Report("pool.bad-free", Format("%s(%p): not a pool block", call, block));
            return;
        case Blocks::Removal::FreedBefore:
            verifier::Report("pool.double-free", Format("%s(%p): the block was already freed", call, block));
            return;
        case Blocks::Removal::TagMismatch:
            verifier::Report("pool.tag-mismatch", Format("%s(%p): freed with tag '%s', allocated with '%s'", call,
                                                         block, TagText(*expectedTag).c_str(),
                                                         TagText(actualTag).c_str()));
            return;
        case Blocks::Removal::Corrupt:
            verifier::Report("pool.bad-free",
                             Format("%s(%p): the block's header was overwritten (underrun?)", call, block));
            return;
    }
    if (header->type == PagedPool) {
        RequireIrqlAtMost(APC_LEVEL, Format("%s(PagedPool block)", call).c_str());
    } else {
        RequireIrqlAtMost(DISPATCH_LEVEL, call);
    }
    locks::ForgetOrderInRange(block, header->size);
    locks::ForgetUsesInRange(block, header->size);
    if (header->mapping != nullptr) {
        special::Unmap(header);
        return;
    }
    std::memset(block, kFreedFill, header->size);
    std::memset(header, kFreedFill, sizeof(BlockHeader));
    std::free(header);
}

std::vector<TagUsage> Outstanding() { return TheBlocks().Outstanding(); }
std::size_t OutstandingBlocks(ULONG tag) noexcept { return TheBlocks().OutstandingBlocks(tag); }
std::size_t OutstandingBlocks() noexcept { return TheBlocks().OutstandingBlocks(); }

std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Takes the lowest byte first: 0x206B6444 gives 0x44, 0x64, 0x6B, 0x20, which is "Ddk ". A
        // byte outside printable ASCII, such as 0x07, becomes the four characters \x07.
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        text += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : Format("\\x%02X", c);
    }
    return text;
}

}  // namespace vesk::nt::pool
