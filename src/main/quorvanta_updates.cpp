/*
 * Passes the arguments to run_update_bootstrap and returns its status.
 */
#include "app/update_bootstrap.hpp"

int main(int argc, char** argv) { return quorvanta::app::run_update_bootstrap(argc, argv); }
