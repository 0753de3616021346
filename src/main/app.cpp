/*
 * Hands the command line to run_command_line and returns its status.
 */
#include "app/commands/command_line.hpp"

int main(int argc, char** argv) { return quorvanta::app::run_command_line(argc, argv); }
