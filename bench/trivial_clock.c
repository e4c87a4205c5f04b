/* The start-up yardstick for lagclock: a C program that prints one number. */
#include <stdio.h>
#include <time.h>

int main(void) {
  printf("%ld\r\n", (long)time(NULL));
  return 0;
}
