/*
 * Runs one command line through run_kyr and turns any std::exception that escapes it into exit
 * status 1.
 */
#include <iostream>

#include "cli/kyr_command.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return kyr::cli::run_kyr(args, std::cout, std::cerr, kyr::cli::process_environment());
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return kyr::cli::kExitFailed;
  }
}
