#include <cstdio>

#ifdef QUORVANE_HAVE_SERVER
#include "server/run.h"
#endif

int main(int argc, char** argv) {
#ifdef QUORVANE_HAVE_SERVER
  return quorvane::server::Main(argc, argv, "quorvane", QUORVANE_VERSION);
#else
  (void)argc;
  (void)argv;
  std::printf("quorvane version: %s\n", QUORVANE_VERSION);
  return 0;
#endif
}
