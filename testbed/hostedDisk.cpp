/* Disks of the datastore as the testbed writes them; see hostedDisk.h. */
#include "testbed/hostedDisk.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <stdexcept>

#include "testbed/sparseDisk.h"
#include "testbed/tlsIdentity.h"

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr uint64_t kSector = 512;

}  // namespace

std::string ComposeDescriptor(const std::string &createType, uint32_t cid,
                              const std::vector<DescriptorExtent> &extents,
                              const DiskDatabase &database) {
  const unsigned char id[4] = {static_cast<unsigned char>(cid >> 24),
                               static_cast<unsigned char>(cid >> 16),
                               static_cast<unsigned char>(cid >> 8),
                               static_cast<unsigned char>(cid)};
  std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" + Hex(id, 4, "") +
                     "\nparentCID=ffffffff\nisNativeSnapshot=\"no\"\ncreateType=\"" + createType +
                     "\"\n\n# Extent description\n";
  for (const DescriptorExtent &extent : extents) {
    text += "RW " + std::to_string(extent.sectors) + " " + extent.type + " \"" + extent.file + "\"" +
            (extent.type == "FLAT" ? " 0" : "") + "\n";
  }
  text += "\n# The Disk Data Base \n#DDB\n\n";
  for (const auto &[key, value] : database) {
    text += "ddb." + key + " = \"" + value + "\"\n";
  }
  return text;
}

std::string ExtentName(const std::string &descriptorFile, const std::string &extentFile) {
  std::filesystem::path extent(extentFile);
  if (extent.parent_path() != std::filesystem::path(descriptorFile).parent_path()) {
    throw std::runtime_error("hosted disk: " + extentFile + " is not beside " + descriptorFile);
  }
  return extent.filename().string();
}

std::string FlatExtentFile(const std::string &descriptorFile) {
  std::filesystem::path path(descriptorFile);
  return (path.parent_path() / (path.stem().string() + "-flat" + path.extension().string()))
      .string();
}

void WriteSplitSparseDisk(const std::string &descriptorFile,
                          const std::vector<std::string> &extentFiles,
                          const std::vector<uint64_t> &extentSectors, const std::string &content,
                          uint32_t cid, const DiskDatabase &database) {
  if (extentFiles.empty() || extentSectors.size() + 1 != extentFiles.size() ||
      content.size() % kSector != 0) {
    throw std::runtime_error("hosted disk: extents and their sizes do not fit the content");
  }
  std::vector<DescriptorExtent> lines;
  uint64_t at = 0;
  for (size_t i = 0; i < extentFiles.size(); i++) {
    uint64_t rest = content.size() / kSector - at;
    uint64_t sectors = i < extentSectors.size() ? extentSectors[i] : rest;
    if (sectors == 0 || sectors > rest) {
      throw std::runtime_error("hosted disk: an extent of no sectors or beyond the content");
    }
    lines.push_back({sectors, "SPARSE", ExtentName(descriptorFile, extentFiles[i])});
    SparseDiskSpec spec;
    spec.zeroGrainEntries = i > 0;
    WriteWholeFile(extentFiles[i],
                   WriteSparseDisk(spec, content.substr(at * kSector, sectors * kSector)));
    at += sectors;
  }
  WriteWholeFile(descriptorFile, ComposeDescriptor("twoGbMaxExtentSparse", cid, lines, database));
}

void WriteWholeFile(const std::string &file, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) {
    throw std::runtime_error("hosted disk: cannot write " + file);
  }
}

void ReplaceWholeFile(const std::string &file, const std::string &bytes) {
  const std::string temporary = file + ".partial";
  WriteWholeFile(temporary, bytes);
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw std::runtime_error("hosted disk: cannot replace " + file);
  }
}

bool ReadWholeFile(const std::string &file, std::string *bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace Testbed
