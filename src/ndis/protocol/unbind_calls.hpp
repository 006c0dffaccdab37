// Unbind calls: on a machine of version 5.1 or later, an adapter that goes away first asks every
// protocol with an unbind handler to give up each of its bindings to it.
#pragma once

namespace vesk::ndis {
class AdapterRecord;
class Binding;
}

namespace vesk::ndis::detail {

// Calls the unbind handler for every open binding of the adapter whose protocol has one, one
// binding at a time, each once its open has finished; closes under way are waited for. An unbind that pends is waited for until
// NdisCompleteUnbindAdapter; an unbind that did not fail is then waited for until its binding is
// closed, as NDIS does (a protocol that reports success and keeps the binding hangs the removal).
// Bindings of protocols without an unbind handler, and of unbinds that failed, are left as they
// are. PASSIVE_LEVEL, with the adapter no longer found by NdisOpenAdapter.
void UnbindAll(AdapterRecord& adapter);

// Whether the calling thread is inside the unbind handler of `binding`: that call is one of the
// binding's handler calls, and a close the handler makes does not wait for it.
bool InsideUnbindOf(const Binding& binding) noexcept;

}  // namespace vesk::ndis::detail
