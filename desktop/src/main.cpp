// rovuvirod-desktop: the desktop program.
#include "lib/entry.h"

int main(int argc, char** argv) {
  rovuvirod::desktop::lib::run(argc, argv, {});
}
