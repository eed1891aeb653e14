/*
 * The simulated hypervisor host for the NBD client's suites: its raw NBD server, authentication
 * daemon and NFC service over one datastore, a disk on it, and the disk file's bytes.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nbdclient/nbdClient.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nbdServer.h"
#include "testbed/nfcService.h"

using Bytes = std::vector<uint8_t>;

class NbdHostTest : public StateDirTest {
 protected:
  static constexpr const char *kDisk = "[ds1] vm/vm.sprx";

  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    host_ = std::make_unique<Testbed::HypervisorHost>(nullptr, Scratch() + "/datastore");
    host_->Start();
  }
  void TearDown() override {
    host_->Stop();
    host_.reset();
    StateDirTest::TearDown();
  }

  /* The disk of `size` bytes, kept as `content_`. */
  void MakeDisk(uint64_t size, uint32_t seed = 7) {
    host_->CreateDisk(kDisk, size, seed);
    content_ = DiskBytes();
    ASSERT_EQ(content_.size(), size);
  }
  Bytes DiskBytes() const {
    std::ifstream in(Testbed::FlatExtentFile(host_->GetNfcService().GetDiskFile(kDisk)),
                     std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  /* `length` bytes at a sector, read in one call. */
  Bytes Read(NBD_Context *context, uint64_t sector, size_t length, NbdErr expected) {
    Bytes got(length, 0xEE);
    IOVecEntry entry = {got.data(), got.size()};
    KestorError error = 1;
    EXPECT_EQ(NBD_ClientReadv(context, sector, 1, &entry, &error), expected);
    EXPECT_EQ(error, KESTOR_SUCCESS);
    return got;
  }
  Bytes Slice(uint64_t offset, size_t length) const {
    return Bytes(content_.begin() + static_cast<ptrdiff_t>(offset),
                 content_.begin() + static_cast<ptrdiff_t>(offset + length));
  }

  std::unique_ptr<Testbed::HypervisorHost> host_;
  Bytes content_;
};
