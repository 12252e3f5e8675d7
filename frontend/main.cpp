/*
 * Passes the command line to glitch_main(), whose result becomes the exit status.
 */
#include "frontend/run.h"

int main(int argc, char** argv) { return zarvo::glitch_main(argc, argv); }
