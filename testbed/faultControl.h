/*
 * Faults that a job driving the testbed program from outside injects while backups run, one
 * command a line (the program's standard input with --fault-control). Each command is one fault
 * kind of the server or the host:
 *
 *   mgmt-drop N                 the next N requests are closed without an answer
 *   mgmt-slow MS N              the next N requests are answered after MS milliseconds
 *   mgmt-fault METHOD TYPE      the next call of METHOD answers a fault of the wire type
 *   reconfig-fail               the next proxy reconfiguration's task ends in an error
 *   reconfig-slow STEPS         the next one reports "running" STEPS times before "success"
 *   lease-lost                  the next lease renewal answers a lease fault
 *   lease-time S                leases are granted for S seconds from now on
 *   nfc FAULT                   the NFC service's next reply: drop, short or slow
 *   daemon FAULT COMMAND        the daemon's next reply to COMMAND ("greeting": its greeting):
 *                               drop, malformed or slow
 *   ticket-refuse N             the daemon refuses the next N ticket session ids
 *   host-restart                the hypervisor host stops and starts (new daemon port)
 *   user NAME PASSWORD          a login the server accepts from now on
 *   secrets FILE                writes every session cookie, session key and ticket session id
 *                               the server has given out and every thumbprint token the daemon
 *                               received, one a line, to FILE
 *
 * FaultControl serialises the commands; every setter it calls may run while the server and host
 * serve.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/hypervisorHost.h"
#include "testbed/mgmtServer.h"

namespace Testbed {

class FaultControl {
 public:
  FaultControl(MgmtServer &server, HypervisorHost &host);
  FaultControl(const FaultControl &) = delete;
  FaultControl &operator=(const FaultControl &) = delete;

  /* Applies one command: "" when it was applied, else why it was not. */
  std::string Apply(const std::string &line);
  /* Waits for a command in progress; later ones are refused. */
  void Close();

 private:
  MgmtServer &server_;
  HypervisorHost &host_;
  std::mutex lock_;  // one command at a time
  bool closed_ = false;
  /* Ticket session ids still to refuse; shared with the daemon's check. */
  std::shared_ptr<std::atomic<int32_t>> refusals_;
};

}  // namespace Testbed
