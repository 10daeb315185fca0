/*
 * Passes the command line, program name and version to server::Main and returns its result.
 */
#include "server/run.h"

int main(int argc, char** argv) {
  return quorvane::server::Main(argc, argv, "quorvane", QUORVANE_VERSION);
}
