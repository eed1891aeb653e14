/*
 * A second process for the clean-up's tests: takes the exclusive lock on a path (Windows form),
 * creates the ready file (host form) and then either ends at once without releasing the lock
 * ("exit", leaving a member whose owner is dead) or holds it until the stop file appears ("hold",
 * bounded at one minute). Exit status 0, or 2 when the lock was not had.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "file/fileLock.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    return 3;
  }
  const std::string mode = argv[2];
  FileLockTicket *ticket = FileLock_Acquire(argv[1], false, 0, nullptr, nullptr);
  if (ticket == nullptr) {
    return 2;
  }
  std::ofstream(argv[3]) << "locked";
  if (mode == "exit") {
    // Ends as a crashed connection would: the member stays and nothing runs at exit.
    _exit(0);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(argv[4]) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FileLock_Release(ticket, nullptr, nullptr);
  return 0;
}
