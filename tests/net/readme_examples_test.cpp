// The README's network examples, run as written: the commands of each example (its lines that
// start with "# ", with their continuation lines) run in one shell, and what they print must have
// the shape the README shows. The README's path of the command is replaced by the one under test.
// The shell runs in mount and PID namespaces of its own with a private /run/netns: the examples'
// namespace names are then the test's alone, and whatever happens (a failure half-way, the
// deadline) every process and namespace they made goes when the shell's namespaces end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "net_support.hpp"

#ifndef VESK_README
#error "VESK_README names the README whose examples are run"
#endif

namespace vesk::net_test {
namespace {

constexpr const char* kReadmeTool = "build/release/src/tools/vesk";

struct Example {
    std::vector<std::string> commands;  // as the shell takes them, continuation lines joined
    std::vector<std::string> shown;     // the lines the README shows them printing
};

// The fenced blocks of the README that hold a command holding `marker`.
std::vector<Example> ExamplesWith(const std::string& marker) {
    std::ifstream in(VESK_README);
    std::vector<Example> found;
    Example block;
    bool inBlock = false;
    bool continued = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            if (inBlock) {
                bool marked = false;
                for (const auto& command : block.commands) marked = marked || command.find(marker) != std::string::npos;
                if (marked) found.push_back(block);
                block = {};
            }
            inBlock = !inBlock;
            continue;
        }
        if (!inBlock) continue;
        if (continued) {
            block.commands.back() += "\n" + line;
        } else if (line.starts_with("# ")) {
            block.commands.push_back(line.substr(2));
        } else {
            block.shown.push_back(line);
        }
        continued = !block.commands.empty() && !line.empty() && line.back() == '\\' && (continued || line.starts_with("# "));
    }
    return found;
}

std::string Escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Numbers that differ from run to run: the traffic the Linux stack sends of its own accord (IPv6
// reports, say) and when; station addresses made up anew with each interface.
const std::vector<std::string> kVaryingCounts = {
    " frames indicated to the handle",
    " frames refused by the driver's address filter",
    " frames received,",
    " packets received by filter",
};

// A pattern for one line the README shows: addresses, times of day and the varying counts match
// any; everything else as written.
std::regex ShownLine(const std::string& shown) {
    std::string pattern = Escaped(shown);
    pattern = std::regex_replace(pattern, std::regex(R"([0-9a-f]{2}(:[0-9a-f]{2}){5})"), "[0-9a-f]{2}(:[0-9a-f]{2}){5}");
    pattern = std::regex_replace(pattern, std::regex(R"(\b[0-9]{2}:[0-9]{2}:[0-9]{2}\\\.[0-9]{6}\b)"),
                                 R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6})");
    for (const auto& phrase : kVaryingCounts) {
        const std::string escaped = Escaped(phrase);
        pattern = std::regex_replace(pattern, std::regex(R"(\b[0-9]+)" + Escaped(escaped)), "[0-9]+" + escaped);
    }
    return std::regex(pattern);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Empty when `printed` has the shape `shown` gives, line by line ("..." stands for any lines);
// otherwise the first line that differs.
std::string ShapeDifference(const std::vector<std::string>& shown, const std::vector<std::string>& printed) {
    std::size_t p = 0;
    for (std::size_t s = 0; s < shown.size(); ++s) {
        if (shown[s] == "...") {
            if (s + 1 == shown.size()) return {};
            const std::regex next = ShownLine(shown[s + 1]);
            while (p < printed.size() && !std::regex_match(printed[p], next)) ++p;
            continue;
        }
        if (p == printed.size()) return "missing: \"" + shown[s] + "\"";
        if (!std::regex_match(printed[p], ShownLine(shown[s]))) {
            return "printed \"" + printed[p] + "\" where the README shows \"" + shown[s] + "\"";
        }
        ++p;
    }
    if (p != printed.size()) return "printed more than the README shows, from \"" + printed[p] + "\"";
    return {};
}

// A line the output must hold `lines` times, beyond its shape; "{linux}" in it stands for the
// Linux side's address the banner names.
struct Fact {
    std::string pattern;
    std::size_t lines;
};

struct ExampleCase {
    const char* name;
    const char* marker;  // in one of the example's commands
    std::vector<Fact> facts;
};

void PrintTo(const ExampleCase& example, std::ostream* out) { *out << example.name; }

class ReadmeExample : public testing::TestWithParam<ExampleCase> {};

TEST_P(ReadmeExample, RunsAsWrittenAndPrintsWhatTheReadmeShows) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    const ExampleCase& example = GetParam();
    const std::vector<Example> found = ExamplesWith(example.marker);
    ASSERT_EQ(found.size(), 1u) << "one example in " << VESK_README << " with " << example.marker;
    const TempDir files;
    const bool terminal = TerminalConfigured();
    std::string script = "set -e\n";
    // All output in one stream, in the order it was printed: the terminal's, or the pipe's.
    script += terminal ? "exec 1>&2\n" : "exec 2>&1\n";
    script += "mkdir -p /run/netns\nmount -t tmpfs vesk-readme /run/netns\ncd " + files.Path("") + "\n";
    for (std::string command : found[0].commands) {
        const std::string readmeTool = kReadmeTool, tool = VESK_TOOL;
        for (auto at = command.find(readmeTool); at != std::string::npos; at = command.find(readmeTool, at + tool.size())) {
            command.replace(at, readmeTool.size(), tool);
        }
        script += command + "\n";
    }
    const std::string scriptPath = files.Path("example.sh");
    std::ofstream(scriptPath) << script;
    // The example's shell is the first process of its PID namespace: when it ends, or unshare
    // is killed, every process left in the namespace ends with it.
    const std::string outer = files.Path("namespaces.sh");
    std::ofstream(outer) << "exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc bash "
                         << scriptPath << "\n";
    VeskProcess shell(ShellScript{outer});
    const auto exit = shell.Wait(60s);
    const std::string printed = terminal ? shell.Stderr() : shell.Stdout();
    ASSERT_TRUE(exit.has_value()) << "the example did not end in 60 s; it printed:\n" << printed;
    EXPECT_EQ(*exit, 0) << "the script:\n" << script << "printed:\n" << printed;

    std::vector<std::string> shown = found[0].shown;
    // The column header goes only to a terminal.
    if (!terminal) {
        const std::regex header(R"(\s*time\s+source\s+destination\s+type\s+length)");
        std::erase_if(shown, [&](const std::string& l) { return std::regex_match(l, header); });
    }
    EXPECT_EQ(ShapeDifference(shown, Lines(printed)), "") << "it printed:\n" << printed;
    std::smatch banner;
    const std::string linuxSide =
        std::regex_search(printed, banner, std::regex(R"(\(Linux side ([0-9a-f:]{17})\))")) ? banner[1].str() : "?";
    for (const auto& fact : example.facts) {
        std::string pattern = fact.pattern;
        if (const auto at = pattern.find("{linux}"); at != std::string::npos) pattern.replace(at, 7, linuxSide);
        const std::regex wanted(pattern);
        const auto lines = Lines(printed);
        const auto matching = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, wanted); });
        EXPECT_EQ(static_cast<std::size_t>(matching), fact.lines) << "lines with \"" << pattern << "\" in:\n" << printed;
    }
}

const ExampleCase kExamples[] = {
    {"Veth",
     "type veth",
     {{"^3 frames captured to veth\\.pcap$", 1},
      {"^capture: 200 reads of 1518 bytes parked$", 1},
      {" ARP, Request who-has 198\\.18\\.0\\.1 tell 198\\.18\\.0\\.2, length 28$", 3}}},
    // The answer Linux sent: from its side to the adapter's station, an ARP frame of 42 bytes.
    {"Tap",
     "tuntap",
     {{"^[0-9:.]+  {linux}  02:00:5e:10:00:02  0x0806  42$", 1}, {"^1 frames captured$", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, testing::ValuesIn(kExamples),
                         [](const testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::net_test
