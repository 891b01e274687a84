/* vorrel-bench-measure PROGRAM [ARG...]: runs PROGRAM (an absolute path) with standard input and
 * output on the null device and its standard error inherited, waits for it, and prints one line:
 *   {"status":N,"user_us":N,"system_us":N,"maxrss_kb":N,"wall_us":N}
 * status is the exit status (128 + signal number after a signal; 127 when it could not be
 * executed). Exit status 0 once PROGRAM was waited for, 2 on bad usage, 3 when fork or wait failed.
 *
 * Why a program of its own: Linux counts the memory of the process image that exec replaces in
 * the peak RSS of the new program, so a child forked (or vforked) from a large interpreter would
 * report the interpreter's size. Forked from this small program, PROGRAM's peak is its own. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long microseconds(struct timeval value) { return (long long)value.tv_sec * 1000000 + value.tv_usec; }

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        fputs("usage: vorrel-bench-measure /PATH/TO/PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    struct timespec started, ended;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) _exit(127);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 3;
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const long long wall = (long long)(ended.tv_sec - started.tv_sec) * 1000000 + (ended.tv_nsec - started.tv_nsec) / 1000;
    printf("{\"status\":%d,\"user_us\":%lld,\"system_us\":%lld,\"maxrss_kb\":%ld,\"wall_us\":%lld}\n", code,
           microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss, wall);
    return 0;
}
