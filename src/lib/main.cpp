#include "lib/run.h"

namespace vexal::generated_app {
shell::PageFileTable page_file_table();
}

int main(int argc, char** argv) { return vexal::run(argc, argv, vexal::generated_app::page_file_table()); }
