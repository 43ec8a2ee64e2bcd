// Prints the descriptors this process has open, blank-separated, so a test
// can see what a spawned child inherited.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  bool first = true;
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    std::printf(first ? "%d" : " %d", fd);
    first = false;
  }
  std::printf("\n");
  return 0;
}
