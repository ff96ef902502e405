/* The floor of the trawler benchmark: open an image, read its first kilobyte, exit. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char buffer[1024];
  if (argc != 2) {
    fprintf(stderr, "usage: read1k IMAGE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 3;
  }
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  return got == (ssize_t)sizeof buffer ? 0 : 1;
}
