/*
 * Runs the SQLite backup tool on the process's standard streams.
 */
#include <iostream>

#include "app/backup_tools.hpp"

int main(int argc, char** argv) {
    return quorvanta::app::run_backup_sqlite(argc, argv, std::cout, std::cerr);
}
