// The I/O manager's close worker: one thread, started with the machine, that sends IRP_MJ_CLOSE
// for file objects whose last reference went away where a close cannot be sent (DISPATCH_LEVEL,
// a processor thread, inside a driver call). Queued file objects are linked through
// FileRecord::nextClose, so queueing allocates nothing.
#pragma once

namespace vesk::nt::io {

struct FileRecord;

void QueueClose(FileRecord& file) noexcept;
// Waits until every queued close has been sent and has completed. PASSIVE_LEVEL.
void WaitForCloses();

}  // namespace vesk::nt::io
