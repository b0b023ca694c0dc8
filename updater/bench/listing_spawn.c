/* The floor for the tool's idle cost: nothing but the dfu-util listing the tool
 * runs while it waits for a unit, started with posix_spawn as the tool starts it,
 * with the same pause between runs. Unlike a shell loop it forks nothing of its own.
 * At the end it prints: LISTINGS ELAPSED_SECONDS
 * usage: listing_spawn DFU_UTIL SECONDS PAUSE_MS */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int whole_number(const char *text, long *value)
{
    char *end = NULL;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

int main(int argc, char **argv)
{
    long seconds = 0, pause_ms = 0;
    if (argc != 4 || !whole_number(argv[2], &seconds) || !whole_number(argv[3], &pause_ms)) {
        fputs("usage: listing_spawn DFU_UTIL SECONDS PAUSE_MS\n", stderr);
        return 64;
    }
    char *listing[] = {argv[1], "-d", "0483", "-l", NULL};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0) {
        fputs("listing_spawn: cannot prepare the file actions\n", stderr);
        return 71;
    }
    const struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
    const double start = now_ms();
    const double deadline = start + (double)seconds * 1000.0;
    long listings = 0;
    while (now_ms() < deadline) {
        pid_t pid;
        const int error = posix_spawn(&pid, argv[1], &actions, NULL, listing, environ);
        if (error != 0) {
            fprintf(stderr, "listing_spawn: cannot start %s (error %d)\n", argv[1], error);
            return 71;
        }
        int status;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) {
                perror("listing_spawn: waitpid");
                return 71;
            }
        ++listings;
        struct timespec left = pause;
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    const long elapsed_ms = (long)(now_ms() - start);
    printf("%ld %ld.%03ld\n", listings, elapsed_ms / 1000, elapsed_ms % 1000);
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
