/* The floor of the benchmarks: open each image named, read its first kilobyte, close it. With
 * one image it is the floor of one program run (bench/run-cost.sh); with many (xargs) the floor of
 * an archive's walk (bench/archive-bench.sh). Exit status 1 when an image is shorter than 1 KiB. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char buffer[1024];
  int status = 0;
  if (argc < 2) {
    fprintf(stderr, "usage: read1k IMAGE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) {
      perror(argv[i]);
      return 3;
    }
    ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    close(fd);
    if (got != (ssize_t)sizeof buffer) status = 1;
  }
  return status;
}
