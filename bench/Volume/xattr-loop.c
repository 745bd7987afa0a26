// Times getxattr of an absent name on one path: prints the median over rounds of the mean
// microseconds a call took.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <time.h>

// Averages the call time within each of seven rounds, then sorts the averages with this comparison
// so that one disturbed round cannot shift the printed middle value.
static int byValue(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <path> [calls per round]\n", argv[0]);
        return 2;
    }
    const int calls = argc > 2 ? atoi(argv[2]) : 20000;
    enum { rounds = 7 };
    double mean[rounds];
    for (int r = 0; r < rounds; ++r) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int i = 0; i < calls; ++i) {
            // Size 0 asks only for the length. Any outcome but ENODATA stops the run, since it
            // would time something else.
            if (getxattr(argv[1], "user.absent", NULL, 0) >= 0 || errno != ENODATA) {
                perror("getxattr");
                return 1;
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        // In microseconds: 0.05 s for 20,000 calls gives 2.5.
        mean[r] = ((end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3) / calls;
    }
    qsort(mean, rounds, sizeof mean[0], byValue);
    printf("%.2f\n", mean[rounds / 2]);
    return 0;
}
