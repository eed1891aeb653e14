/*
 * Writes the seeds of sdkReply_fuzz: the testbed's answers about the backup fixture's virtual
 * machine, encoded by the testbed's SOAP writer as "Answer" results, in the order the readers
 * ask for them. Usage: sdkReplySeeds <fixture.json> <directory>
 */
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "testbed/mgmtInventory.h"
#include "testbed/mgmtSoap.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    return 2;
  }
  std::ifstream fixture(argv[1]);
  std::stringstream text;
  text << fixture.rdbuf();
  Testbed::Inventory inventory(text.str());
  auto answers = [&](std::initializer_list<std::pair<const char *, const char *>> properties) {
    std::string joined;
    for (const auto &[id, property] : properties) {
      joined += (joined.empty() ? "" : "\f") +
                Testbed::Soap::EncodeResponse("Answer", inventory.Find(id)->Property(property));
    }
    return joined;
  };
  const std::string datastores = answers(
      {{"datastore-11", "summary"}, {"datastore-12", "summary"}, {"datastore-13", "summary"}});
  const std::pair<const char *, std::string> seeds[] = {
      {"backup-info-vm",
       '\0' + answers({{"vm-201", "config"}, {"vm-201", "fileMap"}}) + '\f' + datastores},
      {"backup-info-snapshot-modes-checked",
       '\5' + answers({{"snapshot-21", "config"}}) + '\f' + datastores},
      {"snapshots", '\3' + answers({{"vm-201", "snapshot"}})},
  };
  for (const auto &[name, bytes] : seeds) {
    std::ofstream(std::string(argv[2]) + '/' + name, std::ios::binary) << bytes;
  }
  return 0;
}
