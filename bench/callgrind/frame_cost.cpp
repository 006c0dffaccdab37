// A fixed amount of work for callgrind: FRAMES 64-byte frames (a multiple of the burst) delivered
// into parked reads on one processor, every read checked. bench/frame_cost.sh runs it twice with
// different counts, so that what the machine, the open and the close cost drops out of the
// difference, and sums the instructions spent in the driver's own code per frame.
//   bench_frame_cost FRAMES [--checks=off] [--dropped]
//     --checks=off  the stand-in's verifier checks off, to count what checking costs
//     --dropped     no read parked: every frame is indicated, filtered and counted as dropped
// With VESK_DRIVER_IMAGE set the driver runs from that image, and the program says where it lies.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/lane.hpp"

int main(int argc, char** argv) {
    using namespace vesk::bench;
    bool checks = true;
    bool dropped = false;
    bool usable = argc >= 2;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--checks=off") {
            checks = false;
        } else if (flag == "--dropped") {
            dropped = true;
        } else {
            usable = false;
        }
    }
    const long frames = usable ? std::strtol(argv[1], nullptr, 10) : -1;
    if (frames <= 0 || frames % static_cast<long>(kBurst) != 0) {
        std::fprintf(stderr, "usage: bench_frame_cost FRAMES [--checks=off] [--dropped] (FRAMES a multiple of %zu)\n",
                     kBurst);
        return 2;
    }
    vesk::testbench::Bench bench(MachineFor(1, checks));
    // Run from an image (VESK_DRIVER_IMAGE): where it lies, so that frame_cost.sh can take the
    // instructions of its code, which has no names, by address.
    if (const auto image = bench.DriverImageRange()) {
        std::fprintf(stderr, "image: 0x%zx 0x%zx\n", static_cast<std::size_t>(image->base), image->size);
    }
    {
        Lane lane(bench, 0, 64, !dropped);
        for (long i = 0; i < frames / static_cast<long>(kBurst); ++i) lane.Burst();
        const ULONG lost = lane.Statistics().FramesDropped;
        if (lost != (dropped ? static_cast<ULONG>(frames) : 0)) Broken("frames dropped", lost);
    }
    return 0;
}
