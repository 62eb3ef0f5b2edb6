// Placeholder entry point until the command-line tool lands.
#include <cstdio>

#include "qvek2.h"

int main() {
    std::printf("qvek2 %s\n", qvLibVersion());
    return 0;
}
