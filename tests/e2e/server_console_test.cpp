// The operator console of apps/kavrel_server: credits, a user's ledger and the audit,
// and the ledger of record kept in the data folder across a restart of the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class ServerConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv_console_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "token.key") << "a token key of the console test, 32+ bytes long";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the server with these console lines on its standard input; its standard output.
  std::string Run(const std::string& commands) {
    std::ofstream(dir_ / "commands.txt") << commands;
    std::string bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
    std::string cmd = "'" + bin + "' --db-port 0 --no-fsync --db-data '" + (dir_ / "data").string() +
                      "' --token-key-file '" + (dir_ / "token.key").string() + "' < '" +
                      (dir_ / "commands.txt").string() + "' 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  }
  fs::path dir_;
};

bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST_F(ServerConsole, LedgerAndAuditShowTheAccountsAndTheReconciliation) {
  std::string out = Run("credit u1 500\ncredit u1 0\nledger u1\naudit\nledger\nquit\n");
  EXPECT_TRUE(Has(out, "credited 500 to u1")) << out;
  EXPECT_TRUE(Has(out, "credit refused: credit 0 outside the allowed bounds")) << out;
  EXPECT_TRUE(Has(out, "ledger of u1: chips 500, winnings 0, referral 0, held 0; 1 entries")) << out;
  EXPECT_TRUE(Has(out, "  credit  chips/u1  +500  movement ")) << out;
  EXPECT_TRUE(Has(out, "ledger: credits 500 = users 500 + held 0 + pots 0 + fees 0")) << out;
  EXPECT_TRUE(Has(out, "tree: credits 500 = balances 500 + stakes 0 + fees 0")) << out;
  EXPECT_TRUE(Has(out, "audit: ok")) << out;
  EXPECT_TRUE(Has(out, "usage: ledger <uid>")) << out;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "ledger.sqlite"));

  // the next process finds the ledger of record next to its tree
  out = Run("credit u1 5\nledger u1\naudit\nquit\n");
  EXPECT_TRUE(Has(out, "ledger of u1: chips 505, winnings 0, referral 0, held 0; 2 entries")) << out;
  EXPECT_TRUE(Has(out, "audit: ok")) << out;
}

}  // namespace
