// The fake Android device's run-as: installed set-user-ID root in the
// device's /system/bin, it runs a command as an installed app's user, as the
// device's own does. Only the shell's user and root may use it; the app is
// looked up in /data/system/packages.list ("{package} {uid} {debuggable}
// ..."), and one that is not debuggable is refused; the
// command runs in the app's data directory with the app's user and group and
// no other groups. Built static: the device has no C library of its own.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr uid_t kShellUid = 2000;

namespace {

int app_uid(const char* package, uid_t* uid, bool* debuggable) {
  FILE* list = fopen("/data/system/packages.list", "r");
  if (!list) return -1;
  char line[1024];
  int found = -1;
  while (fgets(line, sizeof line, list)) {
    size_t length = strlen(package);
    if (strncmp(line, package, length) == 0 && line[length] == ' ') {
      char* rest = nullptr;
      *uid = static_cast<uid_t>(std::strtoul(line + length + 1, &rest, 10));
      *debuggable = std::strtoul(rest, nullptr, 10) == 1;
      found = 0;
      break;
    }
  }
  fclose(list);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: run-as <package-name> [<command> [<args>]]\n");
    return 1;
  }
  uid_t caller = getuid();
  if (caller != 0 && caller != kShellUid) {
    fprintf(stderr, "run-as: only 'shell' or 'root' users can run this program\n");
    return 1;
  }
  uid_t uid = 0;
  bool debuggable = false;
  if (app_uid(argv[1], &uid, &debuggable) != 0) {
    fprintf(stderr, "run-as: unknown package: %s\n", argv[1]);
    return 1;
  }
  if (!debuggable) {
    fprintf(stderr, "run-as: package not debuggable: %s\n", argv[1]);
    return 1;
  }
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    fprintf(stderr, "run-as: couldn't become the app's user: %s\n", strerror(errno));
    return 1;
  }
  char home[512];
  snprintf(home, sizeof home, "/data/data/%s", argv[1]);
  if (chdir(home) != 0) {
    fprintf(stderr, "run-as: couldn't chdir to '%s': %s\n", home, strerror(errno));
    return 1;
  }
  setenv("PATH", "/system/bin", 1);
  setenv("HOME", home, 1);
  if (argc == 2) {
    execl("/system/bin/sh", "sh", static_cast<char*>(nullptr));
  } else {
    execvp(argv[2], argv + 2);
  }
  fprintf(stderr, "run-as: exec failed for %s: %s\n", argc == 2 ? "/system/bin/sh" : argv[2], strerror(errno));
  return 1;
}
