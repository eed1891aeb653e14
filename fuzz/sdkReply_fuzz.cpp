/*
 * The management client's readers of returned values, fed by a stub adapter that answers the
 * client's calls in order with the input's answers. The first byte picks the reader (bits 0-1:
 * the backup information of a virtual machine, of a snapshot, else the snapshots of a virtual
 * machine; bit 2: access modes checked); the rest is a list of SOAP answers separated by form
 * feeds, each decoded by the SOAP stub adapter over a fake user agent (fuzzAgent.h) as the answer
 * of an "Answer" call with the client's parameters, so that every value the readers see is one
 * the adapter decodes. A call past the last answer fails as a call to a server that went away.
 *
 * A reader returns its records or throws the runtime's exception (nothing else); a backup
 * information that is built has disk names unique within the virtual machine; a snapshot search
 * gives a reference for each name.
 */
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../tests/heskSdkClient/fakeStubAdapter.h"
#include "fuzzAgent.h"
#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/snapshotManager.h"

namespace {

using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

/* Answers the i-th call with the i-th answer, decoded by the SOAP adapter as the answer of a call
 * with the client's parameters (which therefore must encode). */
class AnswerAdapter : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  AnswerAdapter(Ref<FuzzAgent> agent, Ref<Oskan::StubAdapter> soap)
      : agent_(std::move(agent)), soap_(std::move(soap)) {}

  void Start(std::vector<std::string> answers) {
    answers_ = std::move(answers);
    next_ = 0;
  }
  std::string GetServerIdentity() const override { return soap_->GetServerIdentity(); }
  const Oskan::Version &GetVersion() const override { return soap_->GetVersion(); }
  Value Invoke(const Oskan::MoRef &self, const std::string &,
               const Oskan::Params &params) override {
    if (next_ >= answers_.size()) {
      throw Tandrel::Exception("The connection to the server was lost");
    }
    agent_->body = answers_[next_++];
    return soap_->Invoke(self, "Answer", params);
  }
  void Close() override {}

 private:
  Ref<FuzzAgent> agent_;
  Ref<Oskan::StubAdapter> soap_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

Ref<AnswerAdapter> adapter;
Ref<HeskSdkClient::RpcConnection> session;

std::vector<std::string> SplitAnswers(const uint8_t *data, size_t size) {
  std::vector<std::string> answers(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\f') {
      answers.emplace_back();
    } else {
      answers.back() += static_cast<char>(data[i]);
    }
  }
  return answers;
}

void ReadBackupInfo(bool ofSnapshot, bool checkModes) {
  Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  Ref<Oskan::MoRef> snapshot;
  if (ofSnapshot) {
    snapshot = Oskan::MakeMoRef(Oskan::GetMoType("VirtualMachineSnapshot"), "snapshot-21",
                                adapter->GetServerIdentity());
  }
  try {
    HeskSdkClient::Snapshot::CreateBackupInfo(
        session, ofSnapshot ? nullptr : FuzzAgent_Stub<Qiv::VirtualMachine>(adapter, "vm-201"),
        snapshot, checkModes, info);
  } catch (const Tandrel::Exception &) {
    if (info) {
      abort();  // a failed build hands out no information
    }
    return;
  }
  std::set<std::string> names;
  for (const auto &[key, files] : info->disks) {
    for (const HeskSdkClient::DiskFile &file : files) {
      if (!names.insert(file.name).second) {
        abort();
      }
    }
  }
}

void FindSnapshots() {
  Oskan::DataArray<Oskan::MoRef> snapshots;
  std::vector<std::string> names;
  try {
    HeskSdkClient::Snapshot::CreateManager(session)->Find(
        FuzzAgent_Stub<Qiv::VirtualMachine>(adapter, "vm-201"),
        HeskSdkClient::Snapshot::CreateNameFilter(""), snapshots, &names);
  } catch (const Tandrel::Exception &) {
  }
  if (names.size() != snapshots.size()) {
    abort();
  }
  for (const auto &snapshot : snapshots) {
    if (!snapshot) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Ref<FuzzAgent> agent;
  Ref<Oskan::StubAdapter> soap = FuzzAgent_Start(agent);
  adapter = MakeRef<AnswerAdapter>(agent, soap);
  session = MakeRef<FakeRpcConnection>(adapter);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  adapter->Start(SplitAnswers(data + 1, size - 1));
  switch (data[0] & 3) {
    case 0:
    case 1:
      ReadBackupInfo((data[0] & 3) == 1, (data[0] & 4) != 0);
      break;
    default:
      FindSnapshots();
      break;
  }
  return 0;
}
