// Build-time tool: writes the service unit for a program path, as `ovra-agent install` would.
//   ovra-unit-file <program> <output>

#include <fstream>
#include <iostream>

#include "ovra/presentation/service/service_commands.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ovra-unit-file PROGRAM OUTPUT\n";
    return 2;
  }
  auto text = ovra::presentation::service_unit_text(argv[1]);
  if (!text) {
    std::cerr << "ovra-unit-file: " << text.error() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  return out.flush() ? 0 : 1;
}
