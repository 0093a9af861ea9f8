/*
 * Names the program for the log and hands the arguments after argv[0] to run_cli, whose result
 * becomes the exit status.
 */
#include <iostream>

#include "cli.h"
#include "common/log.h"

int main(int argc, char** argv) {
  vexal::common::log::set_program("vexal-backend");
  std::vector<std::string> args(argv + 1, argv + argc);
  return vexal::backend::run_cli(args, std::cin, std::cout, std::cerr);
}
