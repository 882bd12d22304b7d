// The program's entry: the update hand-off claim, then start-up, the one-shot mode or the background run,
// and the deferred steps.
#pragma once

#include <string>
#include <vector>

namespace corvellan::app {

// Runs the program with the command line after the program name; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace corvellan::app
