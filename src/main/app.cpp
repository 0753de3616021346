#include "shell/cli.hpp"

int main(int argc, char** argv) { return quorvanta::shell::run_command_line(argc, argv); }
