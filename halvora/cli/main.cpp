#include "halvora/cli/commands.hpp"

int main(int argc, char** argv) { return halvora::run_cli(argc, argv); }
