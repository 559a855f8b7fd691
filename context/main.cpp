/*
 * Passes the arguments on; ReadContext::main's result is the exit status.
 */
#include "ReadContext.h"

int main(int argc, char** argv) { return brisvale::context::ReadContext::main(argc, argv); }
