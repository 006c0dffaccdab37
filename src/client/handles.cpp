// Opening, duplicating and closing handles.
#include "client/client.hpp"
#include "client/port_table.hpp"
#include "nt/io/requests.hpp"

namespace vesk::client {

Result<Handle> CreateFile(std::u16string_view ntPath, Identity who) {
    const auto opened = nt::io::OpenFile(ntPath, who);
    if (!opened.Ok()) return Result<Handle>::Failure(opened.Status());
    return Result<Handle>::Success(Handle{opened.Value()}, opened.Status());
}

Result<Handle> DuplicateHandle(Handle handle) {
    const auto duplicate = nt::io::DuplicateHandle(handle.value);
    if (!duplicate.Ok()) return Result<Handle>::Failure(duplicate.Status());
    return Result<Handle>::Success(Handle{duplicate.Value()});
}

NTSTATUS CloseHandle(Handle handle) {
    const NTSTATUS closed = nt::io::CloseHandle(handle.value);
    // The value may be handed out again: the association goes with the handle.
    if (NT_SUCCESS(closed)) ForgetHandle(handle);
    return closed;
}

}  // namespace vesk::client
