/*
 * Program entry point: it hands the command line unchanged to the GTK shell's run function.
 */
#include "shell/gtk/run.hpp"

int main(int argc, char** argv) { tavik::app::run(argc, argv); }
