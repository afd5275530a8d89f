/* A consumer of the installed package, in plain C: reads one real directory. */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <sharegauge.h>
#include <stdio.h>
#include <time.h>

/* Registers the path given as argument, or "/", and asks for its reading up to 3000 times with 10
   ms naps between, so for at least 30 seconds, then cleans up and expects the path to check as 0
   with a reading of 0.0. */
int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "/";
  const struct timespec nap = {0, 10 * 1000 * 1000};
  double reading = NAN;
  int tries;
  AddNetworkDrive(path);
  for (tries = 0; tries < 3000; ++tries) {
    if (CheckNetworkDrive(path, &reading) == 1 && !isnan(reading)) break;
    nanosleep(&nap, NULL);
  }
  CleanupAllNetworkDrives();
  if (isnan(reading) || reading < 0.0) {
    fprintf(stderr, "no reading for %s\n", path);
    return 1;
  }
  printf("%s: %.2f GiB free\n", path, reading);
  if (CheckNetworkDrive(path, &reading) != 0 || reading != 0.0) {
    fprintf(stderr, "%s still registered after clean-up\n", path);
    return 1;
  }
  return 0;
}
