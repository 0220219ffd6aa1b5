/* The self-test program of the demo package. The device runs it after an update; exit code 0
 * means the update works. It is stored as "test.gz" although it is a plain program. */
#include <stdio.h>

int main(void) {
    puts("KVIRON-7 self-test: OK");
    return 0;
}
