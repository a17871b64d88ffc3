#include <string>
#include <vector>

#include "lib/modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tovara::run_main(args);
}
