/* Times whole commands side by side: each round runs every command once, in turn, so that what
 * the machine does meanwhile falls on all of them alike.
 *
 *   alternate ROUNDS LIST COMMANDS
 *
 * LIST names a file of image paths, one per line; each round runs every command once per image.
 * COMMANDS names a file of commands, one per line: a label, then the arguments, separated by tabs;
 * an argument "{}" stands for the image. Standard input, output and error of the commands are
 * /dev/null. For each command it prints: the label, the median wall time in milliseconds, the
 * largest peak RSS in KiB and the median minor page faults, as rusage reports them. A command that
 * exits with a status it should not is reported and ends the run (exit 1): a run that failed early
 * would time nothing worth knowing.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 16, kMaxArgs = 32, kLineBytes = 4096 };

struct command {
  char label[64];
  char* argv[kMaxArgs + 1];
  int argc;
  int image_arg[kMaxArgs];
  double* ms;
  long* faults;
  long max_rss_kib;
  size_t taken;
};

static int compare_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int compare_long(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

static char** read_lines(const char* path, size_t* count) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  size_t room = 64, n = 0;
  char** lines = malloc(room * sizeof *lines);
  char* line = NULL;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0) continue;
    if (n == room) lines = realloc(lines, (room *= 2) * sizeof *lines);
    lines[n++] = strdup(line);
  }
  free(line);
  fclose(f);
  *count = n;
  return lines;
}

/* Runs one command over one image; its wall time, faults and peak RSS go into the command. */
static void run_once(struct command* c, const char* image) {
  char* argv[kMaxArgs + 1];
  for (int i = 0; i <= c->argc; ++i) argv[i] = c->image_arg[i] ? (char*)image : c->argv[i];
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("wait4");
    exit(2);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127 || WEXITSTATUS(status) >= 2) {
    fprintf(stderr, "alternate: %s on %s ended with status %d\n", c->label, image, status);
    exit(1);
  }
  c->ms[c->taken] = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  c->faults[c->taken] = usage.ru_minflt + usage.ru_majflt;
  if (usage.ru_maxrss > c->max_rss_kib) c->max_rss_kib = usage.ru_maxrss;
  c->taken++;
}

int main(int argc, char** argv) {
  if (argc != 4 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: alternate ROUNDS LIST COMMANDS\n");
    return 2;
  }
  size_t rounds = (size_t)atoi(argv[1]);
  size_t images = 0, lines = 0;
  char** image = read_lines(argv[2], &images);
  char** line = read_lines(argv[3], &lines);
  if (images == 0 || lines == 0 || lines > kMaxCommands) {
    fprintf(stderr, "alternate: need 1 or more images and 1 to %d commands\n", kMaxCommands);
    return 2;
  }
  struct command commands[kMaxCommands];
  memset(commands, 0, sizeof commands);
  for (size_t i = 0; i < lines; ++i) {
    struct command* c = &commands[i];
    char* save = NULL;
    char* field = strtok_r(line[i], "\t", &save);
    snprintf(c->label, sizeof c->label, "%s", field);
    while ((field = strtok_r(NULL, "\t", &save)) != NULL && c->argc < kMaxArgs) {
      c->image_arg[c->argc] = strcmp(field, "{}") == 0;
      c->argv[c->argc++] = field;
    }
    c->argv[c->argc] = NULL;
    if (c->argc == 0) {
      fprintf(stderr, "alternate: command '%s' has no program\n", c->label);
      return 2;
    }
    c->ms = malloc(rounds * images * sizeof *c->ms);
    c->faults = malloc(rounds * images * sizeof *c->faults);
  }
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < images; ++k) {
      for (size_t i = 0; i < lines; ++i) run_once(&commands[i], image[k]);
    }
  }
  for (size_t i = 0; i < lines; ++i) {
    struct command* c = &commands[i];
    qsort(c->ms, c->taken, sizeof *c->ms, compare_double);
    qsort(c->faults, c->taken, sizeof *c->faults, compare_long);
    double median = c->taken % 2 ? c->ms[c->taken / 2]
                                 : (c->ms[c->taken / 2 - 1] + c->ms[c->taken / 2]) / 2;
    printf("%s\t%.3f\t%ld\t%ld\n", c->label, median, c->max_rss_kib, c->faults[c->taken / 2]);
  }
  return 0;
}
