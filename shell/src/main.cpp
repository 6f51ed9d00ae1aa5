/*
 * Passes the command line to applicationMain, whose result becomes the process's exit status.
 */
#include "shell/Application.h"

int main(int argc, char** argv) { return shell::applicationMain(argc, argv); }
