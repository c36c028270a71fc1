// ostrel-desktop: the desktop client of Ostrel.
#include "src/lib/run.hpp"

int main(int argc, char** argv) { return ostrel::desktop::run(argc, argv); }
