// A process that forks a child and exits, over and over, each child in a session of its own: no
// process group holds it, and the one alive now was born after any look at /proc began. The tree
// tests stop it.
//   hopper <mark> [detach]   creates the file <mark> once it has hopped a few times; detach first
//                            hands stdout and stderr to /dev/null, so that the run that started
//                            it can end and leave it behind
// It gives up after a few seconds: one that escapes a stop must not run on.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (int hops = 0; std::chrono::steady_clock::now() < end;) {
    pid_t pid = ::fork();
    if (pid < 0) continue;  // out of processes for a moment: the clock still ends it
    if (pid > 0) ::_exit(0);
    ::setsid();
    if (++hops == 3) ::close(::open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  return 0;
}
