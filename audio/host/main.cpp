#include "host/Main.h"

int main(int argc, char** argv) { return brisvale::host::Main::main(argc, argv); }
