// A fixed amount of work for callgrind: FRAMES 64-byte frames (a multiple of the burst) delivered
// into parked reads on one processor, every read checked. bench/frame_cost.sh runs it twice with
// different counts, so that what the machine, the open and the close cost drops out of the
// difference, and sums the instructions spent in the driver's own code per frame. With
// --checks=off the stand-in's verifier checks are off, to count what checking costs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/lane.hpp"

int main(int argc, char** argv) {
    using namespace vesk::bench;
    const bool checksOff = argc == 3 && std::string(argv[2]) == "--checks=off";
    const long frames = argc == 2 || checksOff ? std::strtol(argv[1], nullptr, 10) : -1;
    if (frames < 0 || frames % static_cast<long>(kBurst) != 0) {
        std::fprintf(stderr, "usage: bench_frame_cost FRAMES [--checks=off] (FRAMES a multiple of %zu)\n", kBurst);
        return 2;
    }
    vesk::testbench::Bench bench(MachineFor(1, !checksOff));
    {
        Lane lane(bench, 0, 64, true);
        for (long i = 0; i < frames / static_cast<long>(kBurst); ++i) lane.Burst();
        if (lane.Statistics().FramesDropped != 0) Broken("frames were dropped with reads parked", 0);
    }
    return 0;
}
