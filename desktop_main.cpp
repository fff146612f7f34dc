/*
 * Entry point that forwards the arguments to krvn::app::main and returns its exit code.
 */
#include "desktop/app/main.h"

int main(int argc, char** argv) { return krvn::app::main(argc, argv); }
