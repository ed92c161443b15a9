// Reads a rules file into a rule set and writes that rule set to another path, as the settings
// side saves it. Used by the interop test with another property-list implementation.

#include <cstdio>
#include <exception>

#include "model/rules_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FROM TO\n", argv[0]);
    return 2;
  }
  try {
    auto rules = readRules(argv[1]);
    (void)writeRulesIfChanged(*rules, argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
