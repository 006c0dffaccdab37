/*
 * Runs a body in a forked child whose stdout and stderr both go into one pipe, then turns the
 * collected text back into a ChildReport. InChild does the process work and passes the output to
 * LastFailure and StopReport; SweepInChild and ReplayInChild supply the body. The parsing relies
 * on the exact wording of the printed lines, so the two must change together.
 */
#include "child_sweep.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::races {
namespace {

constexpr unsigned kChildSeconds = 240;  // a child still running then is stopped (and fails)

// The space before the name keeps "seed" from matching the tail of a longer name, and the 2 skips
// that space and the '='. In " seed=42 step=7" the number starts 4 + 2 characters past the match
// and parsing stops at the next space, giving 42.
std::optional<std::uint64_t> Field(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + at + name.size() + 2, nullptr, 10);
}

// The failure named by the last "vesk sweep: FAILED" line of `output`.
std::optional<Failure> LastFailure(const std::string& output) {
    const std::string marker = "vesk sweep: FAILED ";
    const std::size_t at = output.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    Failure failure;
    const auto seed = Field(line, "seed");
    const auto step = Field(line, "step");
    const std::size_t strategy = line.find(" strategy=");
    // Starting past the marker avoids the colon in "vesk sweep: " itself; the one found here ends
    // the fields and begins the description.
    const std::size_t what = line.find(": ", marker.size());
    if (!seed || !step || strategy == std::string::npos || what == std::string::npos) return std::nullopt;
    failure.seed = *seed;
    failure.step = *step;
    failure.strategy = line.compare(strategy + 10, 8, "priority") == 0     ? Strategy::Priority
                       : line.compare(strategy + 10, 10, "systematic") == 0 ? Strategy::Systematic
                                                                            : Strategy::Random;
    failure.what = line.substr(what + 2);
    // A " schedule=" after that colon is part of the description and is ignored.
    if (const std::size_t at = line.find(" schedule="); at != std::string::npos && at < what) {
        failure.schedule = line.substr(at + 10, what - at - 10);
    }
    if (const auto bound = Field(line, "bound")) failure.bound = static_cast<unsigned>(*bound);
    return failure;
}

// The first line of the report that stopped the child: a verifier report down to its rule (its
// detail names objects by address), or the scheduler's report whole.
std::string StopReport(const std::string& output) {
    const std::string verifier = "vesk verifier: ";
    if (const std::size_t at = output.find(verifier); at != std::string::npos) {
        // "vesk verifier: lock.two-driver-locks: ..." is cut to "vesk verifier:
        // lock.two-driver-locks". With no second colon the rest of the output is kept.
        return output.substr(at, output.find(": ", at + verifier.size()) - at);
    }
    const std::string scheduler = "vesk scheduler: ";
    if (const std::size_t at = output.find(scheduler); at != std::string::npos) {
        return output.substr(at, output.find('\n', at) - at);
    }
    return {};
}

}  // namespace

ChildReport InChild(const std::function<bool()>& body, unsigned heapShift) {
    // Text still buffered at the fork would be copied into the child and turn up in its output.
    std::fflush(stdout);
    std::fflush(stderr);
    int pipe_[2];
    ChildReport report;
    if (pipe(pipe_) != 0) {
        report.output = "pipe failed";
        return report;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_[0]);
        dup2(pipe_[1], STDOUT_FILENO);
        dup2(pipe_[1], STDERR_FILENO);
        close(pipe_[1]);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // a run that aborts leaves no core file behind
        alarm(kChildSeconds);
        std::vector<std::unique_ptr<char[]>> shifted;
        // Sizes run 16, 53, 90 and so on; the blocks stay allocated while the body runs.
        for (unsigned i = 0; i < heapShift; ++i) shifted.push_back(std::make_unique<char[]>(16 + 37 * i));
        const bool clean = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(clean ? 0 : 1);
    }
    // While the parent held this end open, the read loop would never see end of file.
    close(pipe_[1]);
    char buffer[4096];
    // The pipe is drained before waitpid, since a child blocked on a full pipe could not exit.
    for (ssize_t got; (got = read(pipe_[0], buffer, sizeof buffer)) > 0;) report.output.append(buffer, got);
    close(pipe_[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal, such as the alarm's or an abort's, is not clean.
    report.ranClean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    report.failure = LastFailure(report.output);
    report.stopReport = StopReport(report.output);
    return report;
}

ChildReport SweepInChild(const Scenario& scenario, const SweepPlan& plan, unsigned heapShift) {
    return InChild([&] { return !Sweep(scenario, plan).failure; }, heapShift);
}

ChildReport ReplayInChild(const Scenario& scenario, const Failure& failure) {
    return InChild(
        [&] {
            // Set inside the child, so the parent's environment is unchanged.
            setenv("VESK_REPLAY_SEED", std::to_string(failure.seed).c_str(), 1);
            setenv("VESK_STRATEGY", nt::sched::StrategyName(failure.strategy), 1);
            const PlanOrError planned = PlanFromEnvironment(1);
            if (!planned.error.empty()) {
                std::fprintf(stderr, "%s\n", planned.error.c_str());
                return false;
            }
            return !Sweep(scenario, planned.plan).failure;
        },
        97);
}

}  // namespace vesk::races
