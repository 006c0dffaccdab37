/*
 * Parses the command line, then hands the chosen command's options and the standard streams to its
 * runner, and ends with the status that the parser or the runner gives.
 */
#include <iostream>

#include "commands.hpp"
#include "job.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    vesk::tools::Command command;
    if (auto exit = vesk::tools::ParseCommandLine(argc, argv, command)) return *exit;
    switch (command.kind) {
        case vesk::tools::Command::Kind::Capture: return vesk::tools::RunCapture(command.capture, std::cout, std::cerr);
        case vesk::tools::Command::Kind::Send: return vesk::tools::RunSend(command.send, std::cout, std::cerr);
        case vesk::tools::Command::Kind::Job: break;
    }
    return vesk::tools::RunJob(command.job, std::cout, std::cerr);
}
