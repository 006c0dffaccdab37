#include "testbench/unbind_watch.hpp"

#include <stdexcept>

namespace vesk::testbench {
namespace {

// The handler NDIS calls has no room for a context of the test's: the one watch alive is here.
std::atomic<UnbindWatch*> g_watch{nullptr};

}  // namespace

UnbindWatch::UnbindWatch(Bench& bench, OnEnter onEnter, OnReturn onReturn)
    : bench_(bench), onEnter_(std::move(onEnter)), onReturn_(std::move(onReturn)) {
    UnbindWatch* none = nullptr;
    if (!g_watch.compare_exchange_strong(none, this)) {
        throw std::logic_error("UnbindWatch: another watch is alive");
    }
    try {
        bench_.EditProtocolHandlers([this](NDIS_PROTOCOL_CHARACTERISTICS& handlers) {
            driverHandler_ = handlers.UnbindAdapterHandler;
            handlers.UnbindAdapterHandler = &UnbindWatch::Unbind;
        });
    } catch (...) {
        g_watch.store(nullptr);
        throw;
    }
    if (driverHandler_ == nullptr) {
        bench_.EditProtocolHandlers(
            [](NDIS_PROTOCOL_CHARACTERISTICS& handlers) { handlers.UnbindAdapterHandler = nullptr; });
        g_watch.store(nullptr);
        throw std::logic_error("UnbindWatch: the driver registered no unbind handler");
    }
}

UnbindWatch::~UnbindWatch() {
    try {
        bench_.EditProtocolHandlers(
            [this](NDIS_PROTOCOL_CHARACTERISTICS& handlers) { handlers.UnbindAdapterHandler = driverHandler_; });
    } catch (const std::runtime_error&) {
        // The driver is unloaded: its protocol, and the handler with it, are gone already.
    }
    g_watch.store(nullptr);
}

VOID NTAPI UnbindWatch::Unbind(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE UnbindContext) {
    UnbindWatch& watch = *g_watch.load();
    watch.entered_.fetch_add(1, std::memory_order_acq_rel);
    if (watch.onEnter_) watch.onEnter_();
    watch.driverHandler_(Status, ProtocolBindingContext, UnbindContext);
    const NDIS_STATUS stored = *Status;
    watch.returned_.fetch_add(1, std::memory_order_acq_rel);
    if (watch.onReturn_) watch.onReturn_(stored);
}

}  // namespace vesk::testbench
