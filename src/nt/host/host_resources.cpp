/*
 * Counts host descriptors and threads in one ledger, from which a teardown check reports what is
 * still held. A Counted puts an entry in under a fresh id and takes it out on release; Descriptor
 * and Thread each own one beside the real resource. Moves hand the id on, so an entry has one
 * owner. The ledger's lock covers the id counter and the map, and is dropped before a report goes
 * to the verifier.
 */
#include "nt/host/host_resources.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::host {
namespace {

struct Ledger {
    std::mutex lock;
    unsigned long last = 0;                                        // guarded by lock
    std::map<unsigned long, std::pair<Kind, std::string>> held;  // guarded by lock
};

Ledger& TheLedger() {
    static Ledger ledger;
    return ledger;
}

void CheckKind(Kind kind, const char* rule, const char* noun) {
    Ledger& ledger = TheLedger();
    std::string names;
    std::size_t count = 0;
    {
        std::lock_guard hold(ledger.lock);
        for (const auto& [id, entry] : ledger.held) {
            if (entry.first != kind) continue;
            ++count;
            names += names.empty() ? "" : ", ";
            names += entry.second;
        }
    }
    // Reported with the ledger unlocked, since a stop note may call Held. Two descriptors "a" and
    // "b" give "2 host descriptor(s) still held: a, b".
    if (count != 0) verifier::Report(rule, std::to_string(count) + " " + noun + " still held: " + names);
}

[[maybe_unused]] const bool g_registered = teardown::Register({
    .name = "host resources",
    .start = nullptr,
    .check =
        [] {
            CheckKind(Kind::Descriptor, "teardown.host-descriptors", "host descriptor(s)");
            CheckKind(Kind::Thread, "teardown.host-threads", "host thread(s)");
        },
    .stop = nullptr,
    .phase = teardown::kCheckPhaseObjects,
});

}  // namespace

Counted::Counted(Kind kind, std::string what) : kind_(kind) {
    Ledger& ledger = TheLedger();
    std::lock_guard hold(ledger.lock);
    // Incremented before use, so the first id is 1 and 0 stays free to mean nothing counted.
    id_ = ++ledger.last;
    ledger.held.emplace(id_, std::make_pair(kind, std::move(what)));
}

Counted::~Counted() { Release(); }

Counted::Counted(Counted&& other) noexcept : kind_(other.kind_), id_(std::exchange(other.id_, 0)) {}

Counted& Counted::operator=(Counted&& other) noexcept {
    if (this != &other) {
        // The old entry goes first; once id_ is overwritten nothing could erase it.
        Release();
        kind_ = other.kind_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Counted::Release() noexcept {
    if (id_ == 0) return;
    Ledger& ledger = TheLedger();
    std::lock_guard hold(ledger.lock);
    ledger.held.erase(id_);
    id_ = 0;
}

std::size_t Held(Kind kind) noexcept {
    Ledger& ledger = TheLedger();
    std::lock_guard hold(ledger.lock);
    std::size_t count = 0;
    for (const auto& entry : ledger.held) count += entry.second.first == kind ? 1 : 0;
    return count;
}

Descriptor::Descriptor(int fd, std::string what) : fd_(fd) {
    // A failed open (-1) is not counted.
    if (fd_ >= 0) counted_ = Counted(Kind::Descriptor, std::move(what));
}

Descriptor::Descriptor(Descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), counted_(std::move(other.counted_)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
        counted_ = std::move(other.counted_);
    }
    return *this;
}

void Descriptor::Reset() noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
    counted_ = Counted();
}

Thread::Thread(std::string name, std::function<void()> body)
    : counted_(Kind::Thread, name) {
    // counted_ has already copied the name, so it can be moved here. If Spawn throws, counted_ is
    // destroyed and the entry goes.
    thread_ = sched::Spawn(std::move(name), std::move(body));
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process.
        Join();
        thread_ = std::move(other.thread_);
        counted_ = std::move(other.counted_);
    }
    return *this;
}

void Thread::Join() noexcept {
    if (thread_.joinable()) sched::Join(thread_);
    // Uncounted after the join, so a running thread still shows in the ledger.
    counted_ = Counted();
}

}  // namespace vesk::nt::host
