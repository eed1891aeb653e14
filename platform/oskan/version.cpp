/*
 * The static table of API versions.
 *
 * A version is compatible with itself and with each version of its list (oldest first); an
 * indirect version answers as the version it stands for. The table is laid out so that each way
 * two versions can meet during negotiation exists:
 *
 *   "qiv25"  versions 1 to 4 form the old line, each compatible with the older ones of the line;
 *            versions 5 to 11 form the current line in the same way, and no version of it is
 *            compatible with the old line (11 against 3 has nothing in common) except version 5,
 *            which still speaks version 3 but not version 4. Compatibility is therefore not
 *            transitive (6 speaks 5, 5 speaks 3, 6 does not speak 3), and 5 against 4 agree only
 *            through an entry of 5's list (version 3).
 *            "qiv.version.internal11" is an indirect version that stands for version 11; version
 *            11's counterpart is it. Lookups by namespace and version text find only direct
 *            versions.
 *   "zela3", "nfc"  two versions each, the newer compatible with the older.
 *   "zel"    versions 1 to 3, each compatible with the older ones, whose lists also hold the
 *            "qiv25" versions their servers come with and every older one of the current line:
 *            1 with 5 to 7, 2 with 5 to 9, 3 with 5 to 11. Discovery through the qiv document
 *            finds, for a server of qiv version v, the oldest zel version that lists v.
 *
 * Every list holds only versions defined before it in the table, so walking lists always ends.
 */
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "oskan/oskan.h"
#include "win32/winCrtPoison.h"

namespace Oskan {

namespace {

class VersionImpl final : public Version {
 public:
  VersionImpl(std::string name, std::string wsdlName, std::string versionText)
      : name_(std::move(name)),
        wsdlName_(std::move(wsdlName)),
        versionText_(std::move(versionText)),
        namespace_(wsdlName_ + "/" + versionText_) {}

  const std::string &GetName() const override { return name_; }
  const std::string &GetWsdlName() const override { return wsdlName_; }
  const std::string &GetVersionText() const override { return versionText_; }
  const std::string &GetNamespace() const override { return namespace_; }
  bool IsCompatible(const Version &other) const override {
    const Version &self = referred_ != nullptr ? *referred_ : *this;
    const Version *target = other.GetReferred() != nullptr ? other.GetReferred() : &other;
    if (target == &self) {
      return true;
    }
    for (const Version *entry : self.GetCompatible()) {
      if (entry == target) {
        return true;
      }
    }
    return false;
  }
  const std::vector<const Version *> &GetCompatible() const override { return compatible_; }
  const Version *GetReferred() const override { return referred_; }
  const Version *GetCounterpart() const override { return counterpart_; }

  std::vector<const Version *> compatible_;
  const Version *referred_ = nullptr;
  const Version *counterpart_ = nullptr;

 private:
  std::string name_;
  std::string wsdlName_;
  std::string versionText_;
  std::string namespace_;
};

class VersionTable {
 public:
  VersionTable() {
    VersionImpl *qiv[12] = {};
    for (int n = 1; n <= 11; n++) {
      qiv[n] = Add("qiv.version.version" + std::to_string(n), "qiv25", std::to_string(n) + ".0");
      /* Each version lists the older ones of its line and itself, oldest first. */
      for (int older = n <= 4 ? 1 : 5; older <= n; older++) {
        qiv[n]->compatible_.push_back(qiv[older]);
      }
    }
    qiv[5]->compatible_.insert(qiv[5]->compatible_.begin(), qiv[3]);

    VersionImpl *internal11 = Add("qiv.version.internal11", "qiv25", "11.0");
    internal11->referred_ = qiv[11];
    internal11->compatible_ = qiv[11]->compatible_;
    qiv[11]->counterpart_ = internal11;

    for (const char *wsdlName : {"zela3", "nfc"}) {
      VersionImpl *first = Add(std::string(wsdlName) + ".version.version1", wsdlName, "1.0");
      first->compatible_ = {first};
      VersionImpl *second = Add(std::string(wsdlName) + ".version.version2", wsdlName, "2.0");
      second->compatible_ = {first, second};
    }

    const int newestQiv[] = {7, 9, 11};
    std::vector<const Version *> zelLine;
    for (int n = 1; n <= 3; n++) {
      VersionImpl *zel =
          Add("zel.version.version" + std::to_string(n), "zel", std::to_string(n) + ".0");
      zelLine.push_back(zel);
      zel->compatible_ = zelLine;
      for (int q = 5; q <= newestQiv[n - 1]; q++) {
        zel->compatible_.push_back(qiv[q]);
      }
    }
  }

  const Version *FindByName(std::string_view name) const {
    for (const auto &version : versions_) {
      if (version->GetName() == name) {
        return version.get();
      }
    }
    return nullptr;
  }

  const Version *Find(std::string_view wsdlName, std::string_view versionText) const {
    for (const auto &version : versions_) {
      if (version->GetReferred() == nullptr && version->GetWsdlName() == wsdlName &&
          version->GetVersionText() == versionText) {
        return version.get();
      }
    }
    return nullptr;
  }

 private:
  VersionImpl *Add(std::string name, std::string wsdlName, std::string versionText) {
    versions_.push_back(std::make_unique<VersionImpl>(std::move(name), std::move(wsdlName),
                                                      std::move(versionText)));
    return versions_.back().get();
  }

  std::vector<std::unique_ptr<VersionImpl>> versions_;
};

const VersionTable &GetVersionTable() {
  /* Never destroyed: versions are handed out as plain pointers for the life of the process. */
  static const VersionTable *table = new VersionTable;
  return *table;
}

}  // namespace

const Version *FindVersionByNuskName(std::string_view name) {
  return GetVersionTable().FindByName(name);
}

const Version *FindVersion(std::string_view wsdlName, std::string_view versionText) {
  return GetVersionTable().Find(wsdlName, versionText);
}

}  // namespace Oskan
