// A fuzz input read front to back as small fields. Past its end every field reads as 0 and every
// byte run as empty, so any input, however short, decodes to a valid program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool Empty() const noexcept { return position_ >= bytes_.size(); }

    std::uint8_t U8() noexcept { return Empty() ? 0 : bytes_[position_++]; }
    std::uint16_t U16() noexcept { return static_cast<std::uint16_t>(U8() | U8() << 8); }
    std::uint32_t U32() noexcept {
        return static_cast<std::uint32_t>(U16() | static_cast<std::uint32_t>(U16()) << 16);
    }
    bool Bit() noexcept { return (U8() & 1) != 0; }
    // A value in [0, count), count > 0.
    unsigned Pick(unsigned count) noexcept { return U8() % count; }

    // Up to `count` bytes (fewer at the end of the input).
    std::span<const std::uint8_t> Bytes(std::size_t count) noexcept {
        const std::size_t available = Empty() ? 0 : bytes_.size() - position_;
        const std::size_t taken = count < available ? count : available;
        std::span<const std::uint8_t> run = bytes_.subspan(position_, taken);
        position_ += taken;
        return run;
    }

    // Exactly `count` bytes: a U8 says how many come from the input (at most `count`), the rest
    // is a pattern that goes on from the last byte given, so that long buffers need not be spelled
    // out and no field swallows the fields behind it.
    std::vector<std::uint8_t> Fill(std::size_t count) {
        const std::size_t wanted = U8();
        std::vector<std::uint8_t> out(count);
        std::span<const std::uint8_t> given = Bytes(wanted < count ? wanted : count);
        std::size_t index = 0;
        for (; index < given.size(); ++index) out[index] = given[index];
        auto next = index == 0 ? std::uint8_t{0x5A} : static_cast<std::uint8_t>(out[index - 1] + 1);
        for (; index < count; ++index) out[index] = next++;
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace vesk::fuzz
