// The protocol document and the server agree: a client written from docs/protocol.md
// alone, with Debian's python3-websockets (tests/platform/protocol_client.py), signs in
// with a token, listens, writes and sees the events against a real server process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/db_net_process.h"

namespace kv::testing {
namespace {

// Debian's interpreter: the packaged python3-websockets is installed for it.
constexpr const char* kPython = "/usr/bin/python3";

TEST(DbNetProtocol, AnIndependentClientSpeaksTheDocumentedProtocol) {
  ASSERT_EQ(std::system((std::string(kPython) + " -c 'import websockets' 2>/dev/null").c_str()), 0)
      << "python3-websockets is missing (scripts/deps.sh installs it)";
  DbServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  std::string uid;
  std::string token = server.NewUserToken(&uid);
  // Tokens and uids are base64url and dots: nothing a shell would read.
  ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.="),
            std::string::npos);
  ASSERT_EQ(uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::string cmd = std::string(kPython) + " " + KV_SOURCE_ROOT + "/tests/platform/protocol_client.py " +
                    std::to_string(server.port()) + " " + token + " " + uid + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\nserver:\n" << server.ErrorOutput();
  EXPECT_NE(out.find("protocol check passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace kv::testing
