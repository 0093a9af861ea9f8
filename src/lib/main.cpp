/*
 * Passes the generated page file table to run and returns its code.
 */
#include "lib/run.h"

namespace vexal::ide::generated_app {
shell::PageFileTable page_file_table();
}

int main(int argc, char** argv) { return vexal::ide::run(argc, argv, vexal::ide::generated_app::page_file_table()); }
