/*
 * Golden bytes of every control message the client sends: each message is captured as the 264
 * bytes that reach the server and compared with a table of its non-zero bytes {offset: value},
 * written from the message layouts; every other byte must be zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMessage.h"
#include "support/nfcScriptedPeer.h"
#include "nfclib/nfcSession.h"
#include "testbed/authDaemon.h"
#include "testbed/hostStream.h"

namespace {

using NfcScriptedPeer::Bytes;
using NfcScriptedPeer::ExpectMessageBytes;
using NfcScriptedPeer::Peer;
using NfcScriptedPeer::ReadRequest;
using NfcScriptedPeer::Request;
using Golden = std::map<size_t, uint8_t>;

/* The bytes of a text placed at an offset. */
Golden WithText(Golden golden, size_t offset, const std::string &text) {
  for (size_t i = 0; i < text.size(); i++) {
    golden[offset + i] = static_cast<uint8_t>(text[i]);
  }
  return golden;
}

struct Case {
  const char *name;
  std::function<NfcErr(NfcSession *)> send;
  std::function<void(Peer &)> reply;  // after the request was read
  Golden golden;
};

const char kGreeting[] = "Hello, server";  // 13 characters
const char kAnswer[] = "Hello, client";

std::vector<Case> Cases() {
  static Bytes writeData(0x10000, 0);  // all zeros: SkipZ's length header alone
  static Bytes readBuffer(0x20000);
  static Bytes packed(0x30, 0xAB);
  return {
      {"handshake",
       [](NfcSession *s) {
         char send[NFC_GREETING_SIZE] = {};
         char expect[NFC_GREETING_SIZE] = {};
         memcpy(send, kGreeting, sizeof kGreeting - 1);
         memcpy(expect, kAnswer, sizeof kAnswer - 1);
         return NfcDoHandshake(s, send, expect);
       },
       [](Peer &p) {
         Bytes reply = NfcScriptedPeer::Message(0);
         memcpy(reply.data() + 4, kAnswer, sizeof kAnswer - 1);
         EXPECT_TRUE(p.Write(reply));
       },
       WithText({}, 4, kGreeting)},
      {"ping", [](NfcSession *s) { return Nfc_SendPingMsg(s); }, [](Peer &) {}, {{0, 8}}},
      {"open disk",
       [](NfcSession *s) {
         NfcDiskGeometry geometry;
         uint32_t detail;
         return NfcFssrvr_OpenDisk(s, "[ds1] vm/vm.sprx", 0x00010204, &geometry, &detail);
       },
       [](Peer &p) { p.WriteMessage(22); },
       {{0, 21}, {4, 17}, {8, 0x04}, {9, 0x02}, {10, 0x01}}},
      {"open file",
       [](NfcSession *s) {
         NfcDiskGeometry geometry;
         uint32_t detail;
         const uint32_t args[2] = {0x0302, 0x07};
         return NfcFssrvrClientOpen(s, "[ds1] vm/vm.cfg", NFC_OPEN_KIND_FILE, args, &geometry,
                                    &detail);
       },
       [](Peer &p) { p.WriteMessage(22); },
       {{0, 21}, {4, 16}, {8, 0x02}, {9, 0x03}, {12, 0x07}, {16, 1}}},
      {"I/O write",
       [](NfcSession *s) {
         uint32_t detail;
         return NfcFssrvr_IO(s, true, 0x0000'0123'4567'8A00ull, 0x10, writeData.data(), &detail);
       },
       [](Peer &p) { p.WriteMessage(23); },
       {{0, 23}, {4, 1}, {9, 0x8A}, {10, 0x67}, {11, 0x45}, {12, 0x23}, {13, 0x01}, {16, 0x10}}},
      {"I/O read",
       [](NfcSession *s) {
         uint32_t detail;
         return NfcFssrvr_IO(s, false, 0x200, 0x10200, readBuffer.data(), &detail);
       },
       [](Peer &p) {
         p.WriteMessage(23);
         EXPECT_TRUE(p.Write(Bytes(0x10200, 0)));
       },
       {{0, 23}, {9, 0x02}, {16, 0x00}, {17, 0x02}, {18, 0x01}}},
      {"close",
       [](NfcSession *s) {
         uint32_t detail;
         return NfcFssrvr_Close(s, &detail);
       },
       [](Peer &p) { p.WriteMessage(24); },
       {{0, 24}}},
      {"DDB list keys",
       [](NfcSession *s) {
         NfcDDBList list;
         return NfcFssrvr_DDBEnum(s, &list);
       },
       [](Peer &p) { p.WriteMessage(28); },
       {{0, 28}}},
      {"DDB get",
       [](NfcSession *s) {
         char *value;
         uint32_t detail;
         return NfcFssrvr_DDBGet(s, "ddb.uuid", &value, &detail);
       },
       [](Peer &p) { p.WriteMessage(29); },
       {{0, 29}, {4, 9}}},
      {"DDB set",
       [](NfcSession *s) {
         uint32_t detail;
         return NfcFssrvr_DDBSet(s, "ddb.uuid", "60 00", &detail);
       },
       [](Peer &p) { p.WriteMessage(30); },
       {{0, 30}, {4, 15}}},
      {"I/O-ex write",
       [](NfcSession *s) {
         uint32_t detail;
         return NfcFssrvr_IOEx(s, true, 0, NFC_COMPRESSION_SKIPZ, 0x0000'00AB'CDEF'0000ull, 0x10000,
                               writeData.data(), nullptr, &detail);
       },
       [](Peer &p) { p.WriteMessage(46); },
       {{0, 46}, {4, 1}, {8, 3}, {14, 0xEF}, {15, 0xCD}, {16, 0xAB}, {20, 8}, {26, 0x01}}},
      {"I/O-ex write pre-compressed",
       [](NfcSession *s) {
         uint32_t detail;
         NfcCompressionInfo info{0x4000, 0};
         return NfcFssrvr_IOEx(s, true, NFC_IO_EX_FLAG_PRECOMPRESSED, NFC_COMPRESSION_FASTLZ, 0x600,
                               static_cast<uint32_t>(packed.size()), packed.data(), &info, &detail);
       },
       [](Peer &p) { p.WriteMessage(46); },
       {{0, 46}, {4, 1}, {6, 1}, {8, 2}, {13, 0x06}, {20, 0x30}, {25, 0x40}}},
      {"I/O-ex read",
       [](NfcSession *s) {
         uint32_t detail;
         NfcCompressionInfo info{};
         return NfcFssrvr_IOEx(s, false, 0, NFC_COMPRESSION_FASTLZ, 0x0102'0000'0000ull, 0x20000,
                               readBuffer.data(), &info, &detail);
       },
       [](Peer &p) {
         p.WriteMessage(46);
         Bytes header(24, 0);
         header[16] = 0x00;
         header[18] = 0x02;  // 0x20000 plain bytes
         EXPECT_TRUE(p.Write(header));
         EXPECT_TRUE(p.Write(Bytes(0x20000, 0)));
       },
       {{0, 46}, {8, 2}, {16, 0x02}, {17, 0x01}, {22, 0x02}}},
      {"capability probe",
       [](NfcSession *s) { return NfcRetrieveServerNfcVersion(s); },
       [](Peer &p) { p.WriteMessage(33); },  // byte 16 zero: no version message follows
       {{0, 33}}},
  };
}

TEST(NfcWire, EveryControlMessageMatchesItsGoldenBytes) {
  Peer peer;
  ASSERT_NE(peer.Session(), nullptr);
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    Request captured;
    peer.Serve([&](Peer &p) {
      captured = ReadRequest(p);
      c.reply(p);
    });
    EXPECT_EQ(c.send(peer.Session()), NFC_SUCCESS);
    peer.Finish();
    ExpectMessageBytes(captured.message, c.golden);
  }
}

TEST(NfcWire, VersionMessageFollowsACapabilityReplyThatOffersIt) {
  Peer peer;
  ASSERT_NE(peer.Session(), nullptr);
  Bytes probe;
  Bytes version;
  peer.Serve([&](Peer &p) {
    probe = p.ReadMessage();
    p.WriteMessage(33, {{16, 1, 1}});
    version = p.ReadMessage();
    p.WriteMessage(51, {{4, 4, 3}});
  });
  EXPECT_EQ(NfcRetrieveServerNfcVersion(peer.Session()), NFC_SUCCESS);
  peer.Finish();
  ExpectMessageBytes(probe, {{0, 33}});
  ExpectMessageBytes(version, {{0, 51}, {4, 1}});
  EXPECT_EQ(peer.Session()->serverNfcVersion, 3u);
}

TEST(NfcWire, SessionEndCarriesTheLastErrorCode) {
  Peer peer;
  ASSERT_NE(peer.Session(), nullptr);
  NfcSetSessionError(peer.Session(), NFC_FILE_MISSING, "gone", "");
  Bytes end;
  peer.Serve([&](Peer &p) { end = p.ReadMessage(); });
  peer.CloseSession();
  peer.Finish();
  ExpectMessageBytes(end, {{0, 4}, {4, 16}});
}

TEST(NfcWire, CredentialsMessageRepeatsTheDaemonsThumbprintToken) {
  Testbed::AuthDaemon daemon;
  daemon.SetBanner(true, " SSL NFCSSL supported/t");  // a plain dialogue: the token "PlainText"
  daemon.SetThumbprint("ab:cd:ef");
  daemon.AddUser("backup", "wire-pw");
  std::promise<Bytes> captured;
  daemon.SetServiceHandler([&captured](std::unique_ptr<Testbed::HostStream> stream,
                                       const Testbed::AuthDaemonHandOver &) {
    Bytes credentials(NfcScriptedPeer::kMessageSize);
    Bytes next(NfcScriptedPeer::kMessageSize);
    bool ok = stream->ReadExact(credentials.data(), credentials.size(), 20000);
    captured.set_value(ok ? credentials : Bytes());
    // The capability probe, answered without the version message; then the session end.
    if (ok && stream->ReadExact(next.data(), next.size(), 20000)) {
      stream->Write(NfcScriptedPeer::Message(33).data(), NfcScriptedPeer::kMessageSize);
      stream->ReadExact(next.data(), next.size(), 20000);
    }
  });
  daemon.Start("127.0.0.1");
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char *errorText = nullptr;
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(0x0202, &wsa), 0);
  bool bound = Nfc_BindAndEstablishAuthdCnx2("127.0.0.1", nullptr, "backup", "wire-pw", true,
                                             static_cast<uint32_t>(daemon.GetPort()), false,
                                             &session, &connection, nullptr, &errorText, 10000);
  std::string error = errorText != nullptr ? errorText : "";
  free(errorText);
  ASSERT_TRUE(bound) << error;
  Nfc_CloseAuthdConnection(session, connection);
  ExpectMessageBytes(captured.get_future().get(), WithText({{0, 43}}, 4, "PlainText"));
  daemon.Stop();
  WSACleanup();
}

}  // namespace
