#include <iostream>

#include "job.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    vesk::tools::JobOptions options;
    if (auto exit = vesk::tools::ParseCommandLine(argc, argv, options)) return *exit;
    return vesk::tools::RunJob(options, std::cout, std::cerr);
}
