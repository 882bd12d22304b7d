/*
 * Passes the arguments after the program name to Main and returns its status.
 */
#include <string>
#include <vector>

#include "cmd/corvellan/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return corvellan::app::Main(args);
}
