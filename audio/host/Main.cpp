#include "host/Main.h"

namespace brisvale::host {

int Main::main(int, char**) { return 0; }

}  // namespace brisvale::host
