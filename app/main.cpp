// Process entry of corvane-mcp-server.
#include "app/init.h"

int main(int argc, char** argv) {
  std::unique_ptr<cli::Command> root = newRootCommand();
  return runProgram(*root, argc, argv);
}
