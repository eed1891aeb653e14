// Sequential reads of a 1 GiB dynamic VHD, of a 1 GiB VHDX and of a 1 GiB Parallels image through
// the disk library (Kestor_ReadSectors) against a flat disk of the same data through the same
// front door, 1 MiB at a time; and each whole image read through the library against `qemu-img
// convert -O raw` of the same image (into a raw file, both sides) and against `qemu-img bench`
// reading it in the same 1 MiB requests one at a time through the page cache, when qemu-img is
// installed. The VHD starts as the testbed's empty image and is filled through the library, so
// its blocks lie as this system lays them down; the VHDX and the Parallels image, which this
// system only reads, are qemu-img's conversions of the flat disk (without qemu-img their rows are
// skipped). Files live under $KESTOR_BENCH_DIR (default
// /tmp); rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first. The figures
// are real time: the outside tool works in a process of its own, whose start counts into its
// figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"
#include "testbed/vhdWriter.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr size_t kBlock = kBenchBufferSize;

std::string Dir() {
  return BenchDir() + "/kestor-bench-vhd";
}

bool HaveQemuImg() {
  return std::system("command -v qemu-img >/dev/null 2>&1") == 0;
}

KestorHandle *OpenDisk(const std::string &name, uint32_t flags) {
  KestorHandle *handle = nullptr;
  std::string path = BenchWinPath(Dir() + "/" + name);
  return Kestor_OpenByPath(path.c_str(), OPEN_LOCK | flags, 0, &handle) == KESTOR_SUCCESS ? handle
                                                                                          : nullptr;
}

/* The empty dynamic VHD filled through the library, and a flat disk holding the same bytes. */
bool MakeDisks() {
  const std::string dir = Dir();
  std::filesystem::create_directories(dir + "/state");
  setenv("STANDIN_STATE_DIR", (dir + "/state").c_str(), 1);
  Testbed::VhdImageSpec spec;
  spec.diskType = Testbed::kVhdDynamic;
  spec.capacity = kDiskSize;
  if (!Testbed::VhdWriteImage(dir + "/disk.vhd", spec)) {
    return false;
  }
  std::ofstream(dir + "/flat.sprx")
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW "
      << kDiskSize / 512
      << " FLAT \"flat.raw\" 0\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
  int fd = open((dir + "/flat.raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  KestorHandle *vhd = OpenDisk("disk.vhd", 0);
  bool ok = fd >= 0 && vhd != nullptr;
  for (uint64_t at = 0; ok && at < kDiskSize; at += kBlock) {
    BenchBuffer()[0] = static_cast<char>(at >> 20);
    ok = Kestor_WriteSectors(vhd, at / 512, kBlock / 512, BenchBuffer(), nullptr, nullptr) ==
             KESTOR_SUCCESS &&
         pwrite(fd, BenchBuffer(), kBlock, static_cast<off_t>(at)) == static_cast<ssize_t>(kBlock);
  }
  ok = vhd != nullptr && Kestor_CloseHandle(vhd) == KESTOR_SUCCESS && ok;
  ok = fd >= 0 && close(fd) == 0 && ok;
  struct Conversion {
    const char *to, *image;
  };
  for (const Conversion &c : {Conversion{"vhdx -o subformat=dynamic", "disk.vhdx"},
                              Conversion{"parallels", "disk.hdd"}}) {
    std::string command = std::string("qemu-img convert -f raw -O ") + c.to + " " + dir +
                          "/flat.raw " + dir + "/" + c.image + " >/dev/null 2>&1";
    ok = ok && (!HaveQemuImg() || std::system(command.c_str()) == 0);
  }
  return ok;
}

/* 1 MiB reads of the disk in order, wrapping at its end. */
void SequentialRead(benchmark::State &state, const char *name) {
  KestorHandle *handle = OpenDisk(name, OPEN_RDONLY);
  if (handle == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  BenchSequentialReads(state, handle, kDiskSize);
}

/* The whole image read through the library, into a raw file as the outside tool converts it
 * when `convert`. */
void WholeImageKestor(benchmark::State &state, const char *name, bool convert) {
  for (auto _ : state) {
    KestorHandle *handle = OpenDisk(name, OPEN_RDONLY);
    int fd = convert ? open((Dir() + "/out.raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
    bool ok = handle != nullptr && (fd >= 0 || !convert);
    for (uint64_t at = 0; ok && at < kDiskSize; at += kBlock) {
      ok = Kestor_ReadSectors(handle, at / 512, kBlock / 512, BenchBuffer(), nullptr, nullptr) ==
               KESTOR_SUCCESS &&
           (!convert || pwrite(fd, BenchBuffer(), kBlock, static_cast<off_t>(at)) ==
                            static_cast<ssize_t>(kBlock));
    }
    if (handle != nullptr) {
      Kestor_CloseHandle(handle);
    }
    if (fd >= 0) {
      close(fd);
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

/* qemu-img converting the image to a raw file, or with `bench` reading it whole. */
void WholeImageQemuImg(benchmark::State &state, const char *format, const char *name,
                       bool convert) {
  std::string image = Dir() + "/" + name;
  std::string command =
      convert ? std::string("qemu-img convert -f ") + format + " -O raw " + image + " " + Dir() +
                    "/out.raw"
              : "qemu-img bench -q -t writeback -d 1 -s " + std::to_string(kBlock) + " -c " +
                    std::to_string(kDiskSize / kBlock) + " --image-opts driver=" + format +
                    ",file.filename=" + image +
                    // A VHD's size from its footer, not from the geometry, as the library reads it.
                    (std::string(format) == "vpc" ? ",force_size_calc=current_size" : "");
  for (auto _ : state) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("qemu-img failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartWithDisks(MakeDisks)) {
    return 1;
  }
  const char *kVhd = "Kestor/dynamicVhd/seqRead1M";
  const char *kVhdx = "Kestor/vhdx/seqRead1M";
  const char *kFlat = "Kestor/flat/seqRead1M";
  const char *kWhole = "Kestor/dynamicVhd/wholeImage";
  const char *kQemu = "qemu-img/convert/wholeImage";
  const char *kWholeVhdx = "Kestor/vhdx/wholeImage";
  const char *kQemuVhdx = "qemu-img/convertVhdx/wholeImage";
  const char *kRead = "Kestor/dynamicVhd/readWhole";
  const char *kQemuRead = "qemu-img/bench/readWhole";
  const char *kReadVhdx = "Kestor/vhdx/readWhole";
  const char *kQemuReadVhdx = "qemu-img/benchVhdx/readWhole";
  const char *kPar = "Kestor/parallels/seqRead1M";
  const char *kWholePar = "Kestor/parallels/wholeImage";
  const char *kQemuPar = "qemu-img/convertParallels/wholeImage";
  const char *kReadPar = "Kestor/parallels/readWhole";
  const char *kQemuReadPar = "qemu-img/benchParallels/readWhole";
  std::vector<PairReporter::Pair> pairs = {{kVhd, kFlat}};
  bool qemu = HaveQemuImg();
  if (qemu) {
    pairs.insert(pairs.end(), {{kVhdx, kFlat},
                               {kPar, kFlat},
                               {kWhole, kQemu},
                               {kWholeVhdx, kQemuVhdx},
                               {kWholePar, kQemuPar},
                               {kRead, kQemuRead},
                               {kReadVhdx, kQemuReadVhdx},
                               {kReadPar, kQemuReadPar}});
  } else {
    std::printf(
        "qemu-img is not installed: the VHDX, Parallels and whole-image figures are skipped\n");
  }
  using Run = std::function<void(benchmark::State &)>;
  /* Rounds that alternate which side runs first. */
  auto alternate = [](const char *ours, const Run &oursRun, const char *peer, const Run &peerRun) {
    for (int round = 0; round < BenchRounds(); round++) {
      for (int k = 0; k < 2; k++) {
        bool peerSide = (round % 2 == 0) == (k == 0);
        benchmark::RegisterBenchmark(peerSide ? peer : ours, peerSide ? peerRun : oursRun);
      }
    }
  };
  auto read = [](const char *name) {
    return [name](benchmark::State &state) { SequentialRead(state, name); };
  };
  alternate(kVhd, read("disk.vhd"), kFlat, read("flat.sprx"));
  if (qemu) {
    alternate(kVhdx, read("disk.vhdx"), kFlat, read("flat.sprx"));
    alternate(kPar, read("disk.hdd"), kFlat, read("flat.sprx"));
    /* The images, converted and read whole, beside qemu-img doing the same. */
    struct Whole {
      const char *ours, *peer, *format, *image;
      bool convert;
    };
    static const Whole kWholes[] = {{kWhole, kQemu, "vpc", "disk.vhd", true},
                                    {kWholeVhdx, kQemuVhdx, "vhdx", "disk.vhdx", true},
                                    {kWholePar, kQemuPar, "parallels", "disk.hdd", true},
                                    {kRead, kQemuRead, "vpc", "disk.vhd", false},
                                    {kReadVhdx, kQemuReadVhdx, "vhdx", "disk.vhdx", false},
                                    {kReadPar, kQemuReadPar, "parallels", "disk.hdd", false}};
    for (const Whole &w : kWholes) {
      alternate(
          w.ours, [&w](benchmark::State &state) { WholeImageKestor(state, w.image, w.convert); },
          w.peer,
          [&w](benchmark::State &state) {
            WholeImageQemuImg(state, w.format, w.image, w.convert);
          });
    }
  }
  PairReporter reporter(pairs, 1e3, "ms", PairReporter::Clock::Real);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}
