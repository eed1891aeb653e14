/*
 * kestorTestbed: the simulated management server as a process of its own, for jobs that run the
 * system against it from outside. It serves the built-in fixture on 127.0.0.1, prints
 * "port=<n>" and "thumbprint=<t>" on standard output and runs until SIGTERM or SIGINT arrives or
 * its standard input closes, so a parent that dies takes it along.
 */
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <thread>

#include "testbed/mgmtServer.h"
#include "win32/winCrtPoison.h"

int main() {
  /* Every thread started from here on inherits the mask; only sigwait below takes them. */
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    Testbed::MgmtServer server;
    server.Start();
    std::cout << "port=" << server.GetPort() << "\n"
              << "thumbprint=" << server.GetThumbprint() << std::endl;
    std::thread([] {
      char buffer[256];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
  } catch (const std::exception &error) {
    std::cerr << "kestorTestbed: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
