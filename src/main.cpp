/*
 * Passes the command line unchanged to app::Main, whose return value becomes the process's exit
 * status.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return harborvault::app::Main(argc, argv); }
