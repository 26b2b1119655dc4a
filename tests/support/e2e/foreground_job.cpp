// foreground_job PROGRAM [ARGS...]: runs PROGRAM as a job-control shell runs a foreground
// job. Started as the session leader of a terminal, it puts PROGRAM in a process group of its
// own, gives that group the terminal and waits for it to end; its exit status is PROGRAM's.
// A stop signal sent to the group really stops PROGRAM, since its group is not orphaned.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace {

void takeTheTerminal() {
  setpgid(0, 0);
  std::signal(SIGTTOU, SIG_IGN);  // a background group may hand itself the terminal so
  tcsetpgrp(STDIN_FILENO, getpgrp());
  std::signal(SIGTTOU, SIG_DFL);
}

int statusOf(pid_t job) {
  int status = 0;
  while (waitpid(job, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  // Like a shell, it is not stopped or ended by what the terminal's keys send to the job.
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT}) std::signal(signal, SIG_IGN);
  pid_t job = fork();
  if (job < 0) return 127;
  if (job == 0) {
    takeTheTerminal();
    for (int signal : {SIGTSTP, SIGTTIN, SIGINT, SIGQUIT}) std::signal(signal, SIG_DFL);
    execv(argv[1], argv + 1);
    std::perror("foreground_job");
    _exit(127);
  }
  setpgid(job, job);
  return statusOf(job);
}
