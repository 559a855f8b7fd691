#pragma once

namespace brisvale::host {

// The entry of brisvale-audio: picks the run mode from the command line.
struct Main {
    static int main(int argc, char** argv);
};

}  // namespace brisvale::host
