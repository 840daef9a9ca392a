/*
 * Passes the arguments after the program's name to program_main and ends the process with its
 * result.
 */
#include <string>
#include <vector>

#include "desktop/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvix::desktop::end_process(tarvix::desktop::program_main(args));
}
