// mv-controls-doc [FILE]: writes docs/controls.md, generated from the control
// table, to FILE, or to standard output without one.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "host/controls_doc.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: mv-controls-doc [FILE]\n";
    return 2;
  }
  const std::string text = mv::controlsMarkdown();
  if (argc == 1) {
    std::cout << text;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "mv-controls-doc: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
