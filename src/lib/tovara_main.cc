/*
 * Starts the program: ignores broken pipes, then passes every argument to run_main.
 */
#include <string>
#include <vector>

#include "lib/modes.h"
#include "platform/broken_pipe.h"

int main(int argc, char** argv) {
  tovara::ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);
  return tovara::run_main(args);
}
