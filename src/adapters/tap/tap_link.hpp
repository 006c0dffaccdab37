// The Linux side of a TAP interface that has just been attached: carrier is on at once, but the
// kernel starts transmitting on the interface (its queue discipline leaves the one that discards
// every frame) only when its link-state worker has run, later and on a busy host much later. Until
// then what Linux sends onto the interface - the answer to the first ARP request, say - is lost.
#pragma once

#include <chrono>
#include <string>

namespace vesk::adapters {

// Waits, at most `bound`, until Linux transmits on the interface `name` of the calling thread's
// network namespace: at once when the interface is administratively down (it starts transmitting
// when brought up, within that step); otherwise until it is running and the worker that made it
// so has finished. False when the bound passed or the interface could not be asked.
bool WaitUntilLinuxTransmits(const std::string& name, std::chrono::milliseconds bound);

}  // namespace vesk::adapters
