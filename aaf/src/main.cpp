/*
 * Passes the command line to aaf_main and returns its result as the exit status.
 */
#include "app.h"

int main(int argc, char** argv) {
  return rovuvirod::aaf::aaf_main(argc, argv);
}
