// The registry of stand-in parts. Parts register from static initialisers, so the list is a
// function-local static; starts and checks run in registration order, stops in reverse.
#include "nt/core/teardown.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk::nt::teardown {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Part> parts;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Copies the parts so that a hook may itself use the registry.
std::vector<Part> Snapshot() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.mutex);
    return registry.parts;
}

}  // namespace

bool Register(Part part) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.mutex);
    registry.parts.push_back(std::move(part));
    return true;
}

void StartAll() {
    for (const Part& part : Snapshot()) {
        if (part.start) {
            part.start();
        }
    }
}

void CheckAll() {
    std::vector<Part> parts = Snapshot();
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.phase < b.phase; });
    for (const Part& part : parts) {
        if (part.check) {
            part.check();
        }
    }
}

void StopAll() {
    std::vector<Part> parts = Snapshot();
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (part->stop) {
            part->stop();
        }
    }
}

}  // namespace vesk::nt::teardown
