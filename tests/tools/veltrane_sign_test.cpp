// veltrane-sign run as a program, its signatures checked by the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/update_signature.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace {

ChildResult Tool(const std::vector<std::string>& args) {
  return RunChild(VELTRANE_SIGN_PATH, args);
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(VeltraneSignTest, KeygenMakesAnOwnerOnlyKeyAndNeverOverwrites) {
  ScratchDir dir;
  const std::string key = dir.file("operator.pem");
  const ChildResult made = Tool({"keygen", key});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::vector<std::string> rejected;
  EXPECT_EQ(CUpdateKeys::Parse(FirstLine(made.out), &rejected).size(), 1u) << made.out;
  EXPECT_TRUE(rejected.empty());
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string pem = ReadAll(key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  // An existing file, and a link to a file not yet there, are left as they are.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link.pem").c_str()), 0);
  for (const std::string& path : {key, dir.file("link.pem")}) {
    const ChildResult again = Tool({"keygen", path});
    EXPECT_EQ(again.exit_code, 1) << path;
    EXPECT_TRUE(again.out.empty()) << again.out;
    EXPECT_NE(again.err.find(path), std::string::npos) << again.err;
  }
  EXPECT_EQ(ReadAll(key), pem);
  EXPECT_NE(::access(dir.file("elsewhere").c_str(), F_OK), 0);
}

TEST(VeltraneSignTest, SignaturesVerifyHereAndWithTheOpenSslCommand) {
  ScratchDir dir;
  const std::string key = dir.file("operator.pem");
  const ChildResult made = Tool({"keygen", key});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string public_key = FirstLine(made.out);
  const std::string file = dir.file("Veltrane.exe");
  WriteAll(file, std::string(70000, 'v'));

  const ChildResult signed_run = Tool({"sign", key, file, "Veltrane.exe", "3.1.0.7"});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  const std::string signature = FirstLine(signed_run.out);
  EXPECT_EQ(Tool({"verify", public_key, file, "Veltrane.exe", "3.1.0.7", signature}).exit_code, 0);
  const ChildResult wrong =
      Tool({"verify", public_key, file, "Veltrane.exe", "3.1.0.8", signature});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("veltrane-sign: "), std::string::npos) << wrong.err;

  // The openssl command checks the signature over the text it covers.
  std::string raw;
  ASSERT_TRUE(DecodeBase64Strict(signature, &raw)) << signature;
  WriteAll(dir.file("sig"), raw);
  const std::string text =
      "veltrane-update-v1\nVeltrane.exe\n3.1.0.7\n70000\n" +
      RunChild(OPENSSL_PROGRAM, {"dgst", "-sha256", "-r", file}).out.substr(0, 64) + "\n";
  WriteAll(dir.file("text"), text);
  const ChildResult checked =
      RunChild(OPENSSL_PROGRAM, {"pkeyutl", "-verify", "-rawin", "-inkey", key, "-in",
                                 dir.file("text"), "-sigfile", dir.file("sig")});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  // Neither a file that holds no key nor a missing file signs anything.
  for (const std::string& bad_key : {file, dir.file("missing.pem")}) {
    const ChildResult refused = Tool({"sign", bad_key, file, "Veltrane.exe", "3.1.0.7"});
    EXPECT_EQ(refused.exit_code, 1) << bad_key;
    EXPECT_TRUE(refused.out.empty()) << refused.out;
  }
}

TEST(VeltraneSignTest, UsageErrorsEndWithOneLineAndStatusTwo) {
  ScratchDir dir;
  WriteAll(dir.file("f"), "x");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob"},
      {"keygen"},
      {"keygen", dir.file("a.pem"), "extra"},
      {"sign", dir.file("k.pem"), dir.file("f"), "Veltrane.exe"},
      {"verify", "not-a-key", dir.file("f"), "Veltrane.exe", "1.0.0.0", "AAAA"},
      {"verify", std::string(42, 'A') + "==", dir.file("f"), "Veltrane.exe", "1.0.0.0", "AAAA"},
  };
  for (const auto& args : cases) {
    const ChildResult run = Tool(args);
    const std::string shown = args.empty() ? "(none)" : args[0] + " ...";
    EXPECT_EQ(run.exit_code, 2) << shown << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_EQ(run.err.rfind("veltrane-sign: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  EXPECT_NE(::access(dir.file("a.pem").c_str(), F_OK), 0);
  const ChildResult help = Tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("keygen"), std::string::npos);
}

}  // namespace
