// Fuzzes the "NIC Binding" value: its type, length and bytes as the registry stores them, then one
// or two opens of \Device\vesk. An open succeeds exactly when the value is a REG_SZ whose text
// (up to its first null, an odd last byte read as a unit of its own) names a registered adapter
// and the adapter accepts the open; a value that is missing, of another type or too long for a
// counted string fails it with STATUS_INSUFFICIENT_RESOURCES, a name no adapter has with
// NDIS_STATUS_ADAPTER_NOT_FOUND, and an adapter that refuses with its own status. A name that
// would not fit a counted string with its terminator fails like a value too long. Nothing may be
// left behind. One machine per input.
//
// Input, front to back:
//   U8      how the value is stored: 0 bytes given, 1 a pattern repeated to a length, 2 a text built
//           from an adapter's name with a chosen case, terminator and tail, 3 no value
//   U8      the type: below 160 REG_SZ, else one of REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
//           REG_DWORD, REG_NONE, or a U32 that follows
//   ...     the bytes, per mode: (0) U16 length, the bytes; (1) U32 length (at most 70000), U8
//           pattern length, the pattern; (2) U8 adapter, U8 case mask, U8 tail kind, tail bytes
//   U8      how the adapter finishes the open: 0 success, 1 a failure status, 2 on a processor
//           before returning, 3 pended and completed by the harness; then the status and processor.
//           A failed open reports a status of severity error, as NDIS opens do.
//   U8      bit 0: open a second handle while the first is open
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nt/sched/sched.hpp"
#include "support/check.hpp"
#include "support/input.hpp"
#include "support/leaks.hpp"
#include "support/plans.hpp"
#include "testbench/bench.hpp"

namespace vesk::fuzz {
namespace {

using adapters::Op;

constexpr std::u16string_view kAdapterNames[] = {u"vesk0", u"E100B1", u"x"};
constexpr std::size_t kLongestValue = 70000;
// The longest value whose name fits a counted string behind "\Device\".
constexpr std::size_t kLongestUsable = UNICODE_STRING_MAX_BYTES - 16;

struct Value {
    bool present = true;
    ULONG type = REG_SZ;
    std::vector<std::byte> bytes;
};

ULONG ReadType(Input& input) {
    const unsigned pick = input.U8();
    if (pick < 160) return REG_SZ;
    constexpr ULONG kOthers[] = {REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE};
    if (pick < 250) return kOthers[pick % 5];
    return input.U32();
}

void Append(std::vector<std::byte>& bytes, std::u16string_view text) {
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
        bytes.push_back(static_cast<std::byte>(unit >> 8));
    }
}

Value ReadValue(Input& input) {
    Value value;
    const unsigned mode = input.Pick(4);
    value.type = ReadType(input);
    switch (mode) {
        case 0: {
            for (std::uint8_t byte : input.Bytes(input.U16()))
                value.bytes.push_back(static_cast<std::byte>(byte));
            break;
        }
        case 1: {
            const std::size_t length = input.U32() % (kLongestValue + 1);
            std::span<const std::uint8_t> pattern = input.Bytes(1 + input.Pick(16));
            value.bytes.resize(length);
            for (std::size_t i = 0; i < length; ++i) {
                value.bytes[i] = static_cast<std::byte>(pattern.empty() ? 'A' : pattern[i % pattern.size()]);
            }
            break;
        }
        case 2: {
            std::u16string text(kAdapterNames[input.Pick(3)]);
            const unsigned caseMask = input.U8();
            for (std::size_t i = 0; i < text.size(); ++i) {
                char16_t& c = text[i];
                if ((caseMask >> (i % 8) & 1) != 0) {
                    if (c >= u'a' && c <= u'z')
                        c = static_cast<char16_t>(c - u'a' + u'A');
                    else if (c >= u'A' && c <= u'Z')
                        c = static_cast<char16_t>(c - u'A' + u'a');
                }
            }
            Append(value.bytes, text);
            switch (input.Pick(5)) {
                case 0:
                    Append(value.bytes, std::u16string_view(u"\0", 1));
                    break;  // terminated
                case 1:
                    break;  // no terminator
                case 2:
                    value.bytes.push_back(static_cast<std::byte>(input.U8()));
                    break;  // odd length
                case 3:     // a null, then more text
                    Append(value.bytes, std::u16string_view(u"\0", 1));
                    for (std::uint8_t byte : input.Bytes(input.Pick(32)))
                        value.bytes.push_back(static_cast<std::byte>(byte));
                    break;
                case 4:  // more text straight behind the name
                    for (std::uint8_t byte : input.Bytes(input.Pick(32)))
                        value.bytes.push_back(static_cast<std::byte>(byte));
                    break;
            }
            break;
        }
        case 3:
            value.present = false;
            break;
    }
    return value;
}

// The adapter name the driver builds from the value: the text up to its first null, the odd
// last byte being a unit of its own (the driver pads the buffer with zeros).
std::u16string NameOf(const Value& value) {
    std::u16string name = u"\\Device\\";
    for (std::size_t i = 0; i < value.bytes.size(); i += 2) {
        const auto low = static_cast<char16_t>(value.bytes[i]);
        const auto high =
            i + 1 < value.bytes.size() ? static_cast<char16_t>(value.bytes[i + 1]) : char16_t{0};
        const auto unit = static_cast<char16_t>(low | high << 8);
        if (unit == 0) break;
        name.push_back(unit);
    }
    return name;
}

std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return text;
}

// Whether the driver can build a name from the value: a REG_SZ no longer than a counted string
// holds behind the prefix, whose name fits a counted string with its terminator.
bool Usable(const Value& value) {
    if (!value.present || value.type != REG_SZ || value.bytes.size() > kLongestUsable) return false;
    return NameOf(value).size() * sizeof(char16_t) <= UNICODE_STRING_MAX_BYTES - sizeof(char16_t);
}

// The adapter the value names, if any.
std::optional<std::u16string_view> NamedAdapter(const Value& value) {
    if (!Usable(value)) return std::nullopt;
    const std::u16string name = Upper(NameOf(value));
    for (std::u16string_view adapter : kAdapterNames) {
        if (name == Upper(u"\\Device\\" + std::u16string(adapter))) return adapter;
    }
    return std::nullopt;
}

NTSTATUS ExpectedStatus(const Value& value, NTSTATUS adapterStatus) {
    if (!Usable(value)) return STATUS_INSUFFICIENT_RESOURCES;
    return NamedAdapter(value) ? adapterStatus : NDIS_STATUS_ADAPTER_NOT_FOUND;
}

struct OpenPlan {
    adapters::Plan plan;                           // how the adapter's Open finishes
    NDIS_STATUS completion = NDIS_STATUS_SUCCESS;  // Pend: the status it is completed with
    unsigned cpu = 0;                              // Pend: the processor of the completion
    NDIS_STATUS Final() const {
        return plan.finish == ndis::Finish::Pend ? completion : plan.status.value_or(NDIS_STATUS_SUCCESS);
    }
};

OpenPlan ReadOpenPlan(Input& input) {
    OpenPlan open;
    switch (input.Pick(4)) {
        case 0:
            break;
        case 1:
            open.plan.status = ReadFailure(input);
            break;
        case 2:
            open.plan.finish = ndis::Finish::BeforeReturn;
            open.plan.cpu = input.Pick(kProcessors);
            if (input.Bit()) open.plan.status = ReadFailure(input);
            break;
        case 3:
            open.plan.finish = ndis::Finish::Pend;
            open.cpu = input.Pick(kProcessors);
            if (input.Bit()) open.completion = ReadFailure(input);
            break;
    }
    return open;
}

// Opens \Device\vesk; a pended open is completed from this thread while another one waits in
// the open call.
client::Result<client::Handle> Open(testbench::Bench& bench, adapters::ScriptedAdapter& adapter,
                                    const OpenPlan& open) {
    if (open.plan.finish != ndis::Finish::Pend) return bench.OpenHandle();
    std::optional<client::Result<client::Handle>> result;
    std::atomic<bool> returned{false};
    std::thread opener = nt::sched::Spawn("fuzz opener", [&] {
        result = bench.OpenHandle();
        returned.store(true, std::memory_order_release);
    });
    // The open either reaches the adapter and pends there, or fails before it does.
    while (adapter.Pending(Op::Open) == 0 && !returned.load(std::memory_order_acquire))
        std::this_thread::yield();
    if (adapter.Pending(Op::Open) != 0) {
        VESK_FUZZ_CHECK(adapter.CompleteOpen(open.completion, open.cpu).ok(),
                        "the pended open could not be completed");
    }
    nt::sched::Join(opener);
    return *result;
}

void Run(Input& input) {
    Value value = ReadValue(input);
    OpenPlan open = ReadOpenPlan(input);
    const bool second = input.Bit();

    testbench::BenchOptions options;
    options.machine.processors = kProcessors;
    options.nicBinding.reset();
    options.adapter.reset();
    testbench::Bench bench(options);
    for (std::u16string_view name : kAdapterNames) bench.AddAdapter(name);
    if (value.present) bench.SetNicBindingBytes(value.type, value.bytes);
    const Baseline baseline = TakeBaseline();

    const std::optional<std::u16string_view> named = NamedAdapter(value);
    adapters::ScriptedAdapter* target = named ? &bench.Adapter(*named) : nullptr;
    if (target != nullptr) target->SetDefault(Op::Open, open.plan);
    const NTSTATUS expected = ExpectedStatus(value, open.Final());

    std::vector<client::Handle> handles;
    for (int round = 0; round < (second ? 2 : 1); ++round) {
        adapters::ScriptedAdapter& adapter = target != nullptr ? *target : bench.Adapter();
        client::Result<client::Handle> opened = Open(bench, adapter, open);
        Trace("value %s, type %u, %zu bytes; open %d (finish %d): 0x%08X",
              value.present ? "present" : "missing", static_cast<unsigned>(value.type), value.bytes.size(),
              round + 1, static_cast<int>(open.plan.finish), static_cast<unsigned>(opened.Status()));
        VESK_FUZZ_CHECK(opened.Status() == expected,
                        "open %d of a value of type %u and %zu bytes: status 0x%08X, expected 0x%08X",
                        round + 1, static_cast<unsigned>(value.type), value.bytes.size(),
                        static_cast<unsigned>(opened.Status()), static_cast<unsigned>(expected));
        if (opened.Ok()) handles.push_back(opened.Value());
    }
    // Only an open that named an adapter reached one.
    std::size_t reached = 0;
    for (std::u16string_view name : kAdapterNames) reached += bench.Adapter(name).Opens().size();
    const std::size_t expectedReached = target != nullptr ? (second ? 2 : 1) : 0;
    VESK_FUZZ_CHECK(reached == expectedReached, "%zu opens reached an adapter, expected %zu", reached,
                    expectedReached);

    for (client::Handle handle : handles) {
        VESK_FUZZ_CHECK(client::CloseHandle(handle) == STATUS_SUCCESS, "closing an opened handle failed");
    }
    ExpectNothingLeft(baseline);
}

}  // namespace
}  // namespace vesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Input input(data, size);
    vesk::fuzz::Run(input);
    return 0;
}
