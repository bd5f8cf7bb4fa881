// Running the command line's parser as the program does, for the tests of
// the options: what it decided, the settings, and what it said on standard
// error.
#pragma once

#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

struct parsed {
    bool proceed;
    int exit_status;
    scan_settings settings;
    std::string err;
    // The ports of `settings` point into these, and the ports a run does
    // not take into the vector of pointers itself, as they point into the
    // process's argument vector: both must live as long as the settings.
    std::vector<std::string> args;
    std::vector<char*> argv;
};

// Parses "kortel" followed by `args`.
inline parsed parse(std::vector<std::string> args)
{
    parsed result{};
    result.args = std::move(args);
    result.args.insert(result.args.begin(), "kortel");
    for (std::string& a : result.args)
        result.argv.push_back(a.data());
    result.argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    result.proceed = parse_command_line(static_cast<int>(result.args.size()), result.argv.data(),
                                        result.settings, result.exit_status);
    result.err = testing::internal::GetCapturedStderr();
    return result;
}
