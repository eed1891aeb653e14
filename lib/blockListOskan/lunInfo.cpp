/* LUN records and the legacy-host rules. */
#include "blockListOskan/lunInfo.h"

#include "win32/winCrtPoison.h"

LunInfo::LunInfo(const std::string &mappingName) : lunId(LunIdOf(mappingName)) {}

std::string LunIdOf(const std::string &mappingName) {
  if (mappingName.rfind("NAA:", 0) != 0) {
    return mappingName;
  }
  return mappingName.substr(0, mappingName.find('/'));
}

bool IsLegacyHostVersion(const std::string &productName, const std::string &version) {
  return productName == "Orbalt Quarl" && version.size() >= 5 && version.compare(0, 4, "3.0.") == 0 &&
         (version[4] == '0' || version[4] == '1') &&
         (version.size() == 5 || version[5] < '0' || version[5] > '9');
}

bool SnapshotTreeContains(const Oskan::Value &trees, const Oskan::MoRef &snapshot) {
  if (trees.GetKind() != Oskan::Value::Kind::kArray) {
    return false;
  }
  for (const Oskan::Value &node : trees.AsArray()) {
    if (node.GetKind() != Oskan::Value::Kind::kObject || !node.AsObject()) {
      continue;
    }
    const Oskan::Value &ref = node.AsObject()->Get("snapshot");
    if (ref.GetKind() == Oskan::Value::Kind::kMoRef && ref.AsMoRef() &&
        &ref.AsMoRef()->GetType() == &snapshot.GetType() &&
        ref.AsMoRef()->GetId() == snapshot.GetId() &&
        ref.AsMoRef()->GetServerIdentity() == snapshot.GetServerIdentity()) {
      return true;
    }
    if (SnapshotTreeContains(node.AsObject()->Get("childSnapshotList"), snapshot)) {
      return true;
    }
  }
  return false;
}
