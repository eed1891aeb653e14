#include "testbed/faultControl.h"

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "testbed/authDaemon.h"
#include "testbed/nfcService.h"

namespace Testbed {

namespace {

/* A count or time of a command: a non-negative 32-bit number. */
bool ReadNumber(std::istringstream &words, int32_t *value) {
  std::string word;
  if (!(words >> word) || word.empty() || word.size() > 9 ||
      word.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoi(word);
  return true;
}

template <typename Fault>
bool ReadFault(std::istringstream &words, const std::map<std::string, Fault> &names,
               Fault *fault) {
  std::string word;
  if (!(words >> word)) {
    return false;
  }
  auto found = names.find(word);
  if (found == names.end()) {
    return false;
  }
  *fault = found->second;
  return true;
}

}  // namespace

FaultControl::FaultControl(MgmtServer &server, HypervisorHost &host)
    : server_(server), host_(host), refusals_(std::make_shared<std::atomic<int32_t>>(0)) {
  auto refusals = refusals_;
  MgmtServer *tickets = &server_;
  host_.GetDaemon().SetSessionIdCheck([refusals, tickets](const std::string &sessionId) {
    for (int32_t left = refusals->load(); left > 0;) {
      if (refusals->compare_exchange_weak(left, left - 1)) {
        return false;
      }
    }
    return tickets->ConsumeNfcTicket(sessionId);
  });
}

std::string FaultControl::Apply(const std::string &line) {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) {
    return "the testbed is stopping";
  }
  std::istringstream words(line);
  std::string kind;
  words >> kind;
  int32_t first = 0;
  int32_t second = 0;
  std::string text;
  std::string more;
  if (kind == "mgmt-drop" && ReadNumber(words, &first)) {
    server_.InjectDrop("*", first);
  } else if (kind == "mgmt-slow" && ReadNumber(words, &first) && ReadNumber(words, &second)) {
    server_.InjectDelay("*", first, second);
  } else if (kind == "mgmt-fault" && words >> text >> more) {
    server_.InjectFault(text, more, "injected fault");
  } else if (kind == "reconfig-fail") {
    server_.ScriptTasks("ReconfigVM_Task",
                        {TaskStep::Running(),
                         TaskStep::Error("SystemError", "the reconfiguration failed")});
  } else if (kind == "reconfig-slow" && ReadNumber(words, &first)) {
    std::vector<TaskStep> steps{TaskStep::Queued()};
    steps.insert(steps.end(), static_cast<size_t>(first), TaskStep::Running());
    steps.push_back(TaskStep::Success());
    server_.ScriptTasks("ReconfigVM_Task", steps);
  } else if (kind == "lease-lost") {
    server_.FailRenewal(1);
  } else if (kind == "lease-time" && ReadNumber(words, &first)) {
    server_.SetLeaseTime(first);
  } else if (NfcServiceFault nfc{};
             kind == "nfc" && ReadFault<NfcServiceFault>(words,
                                                         {{"drop", NfcServiceFault::DropMidMessage},
                                                          {"short", NfcServiceFault::ShortWrite},
                                                          {"slow", NfcServiceFault::SlowReply}},
                                                         &nfc)) {
    host_.GetNfcService().InjectFault(nfc);
  } else if (AuthDaemonFault daemon{};
             kind == "daemon" &&
             ReadFault<AuthDaemonFault>(words,
                                        {{"drop", AuthDaemonFault::DropMidReply},
                                         {"malformed", AuthDaemonFault::MalformedLine},
                                         {"slow", AuthDaemonFault::SlowReply}},
                                        &daemon) &&
             words >> text) {
    host_.GetDaemon().InjectFault(text == "greeting" ? "" : text, daemon);
  } else if (kind == "ticket-refuse" && ReadNumber(words, &first)) {
    refusals_->fetch_add(first);
  } else if (kind == "host-restart") {
    host_.Stop();
    host_.Start();
  } else if (kind == "user" && words >> text >> more) {
    server_.AddUser(text, more);
  } else if (kind == "secrets" && words >> text) {
    std::ofstream out(text, std::ios::trunc);
    for (const std::string &secret : server_.GetSessionSecrets()) {
      out << secret << "\n";
    }
    for (const IssuedNfcTicket &ticket : server_.GetIssuedTickets()) {
      out << ticket.sessionId << "\n";
    }
    // The thumbprint token a client proves its NFC credentials with.
    const std::string thumbprintCommand = "THUMBPRINT ";
    for (const std::string &call : host_.GetDaemon().GetCalls()) {
      if (call.rfind(thumbprintCommand, 0) == 0 && call.size() > thumbprintCommand.size()) {
        out << call.substr(thumbprintCommand.size()) << "\n";
      }
    }
    if (!out.flush()) {
      return "cannot write " + text;
    }
  } else {
    return "not a fault command: " + kind;
  }
  return words >> more ? "more words than the command takes: " + kind : "";
}

void FaultControl::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
}

}  // namespace Testbed
