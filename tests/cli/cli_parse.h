// Runs the command-line parser on an argument list (program name added),
// keeping the argument storage alive and capturing what it prints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace clitest {

struct Parsed {
    imgsmith::cli_result result;
    imgsmith::tool_opts o;
    std::string out;
    std::vector<std::string> keep;  // argv storage (rom_path points into it)
};

inline Parsed parse(std::vector<std::string> args) {
    Parsed p;
    p.keep = std::move(args);
    p.keep.insert(p.keep.begin(), "imgsmith");
    std::vector<char *> argv;
    for (auto &s : p.keep)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.result = imgsmith::cli_parse_args((int)p.keep.size(), argv.data(), &p.o);
    p.out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace clitest
